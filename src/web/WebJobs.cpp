// SPDX-License-Identifier: MIT
#include "web/WebJobs.h"

#include "batch/LiveState.h"
#include "web/WebSessions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <vector>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Exit codes of ordela-batch that endRun reads: 3 makes the job "interrupted" with the no-response
// message, and 130 counts as a cancelled run. takeUp also excludes 130 from the runs that ended by
// themselves, so such a run is queued again after a restart.
constexpr int kExitInterrupted = 3;
constexpr int kExitCancelled = 130;

// Names inside each job folder: job.json is written only by saveJob, list.csv is the input of
// every shard, and result.csv is the output of a one-shard run or of the merge.
const QString kJobFile = u"job.json"_s;
const QString kListFile = u"list.csv"_s;
const QString kResultFile = u"result.csv"_s;

// An invalid time becomes an empty string, so a job.json written without a creation time reads
// back invalid again; valid times are written in UTC without milliseconds.
QString Time(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// An empty or unreadable string gives an invalid QDateTime and no error.
QDateTime ParseTime(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODate);
}

// Looked up by the phase's integer value. readJob turns these four names back into phases and
// reads any other string as Queued.
const char* PhaseName(int phase)
{
    static const char* names[] = {"queued", "running", "merging", "ended"};
    return names[phase];
}

// The live-state file beside a shard's or the job's output. A missing, unreadable or unparsable
// file gives nullopt; callers take that as a run with no known end (exit code -1 in takeUp and
// endRun). At most 1 MiB is read.
std::optional<LiveState> ReadState(const QString& resultPath)
{
    QFile file(LiveStatePath(resultPath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Result<LiveState> state = ParseLiveState(file.read(1024 * 1024));
    if (!state)
        return std::nullopt;
    return std::move(state).value();
}

// The last line ordela-batch wrote on standard error: what it refused or failed on, in its words.
QString LastLogLine(const QString& path)
{
    // A missing log gives an empty string, which endRun leaves out of the failure text.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Only the tail is read. The first line of that tail may be cut, but only the last line is
    // used, and trimming first keeps a trailing newline from making that last line empty.
    if (file.size() > 4096)
        file.seek(file.size() - 4096);
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QString::fromLocal8Bit(lines.constLast()).trimmed();
}

// The argument vector for execv, made before fork(): after it only async-signal-safe calls.
struct ArgumentVector
{
    // All arguments are encoded into `bytes` before any pointer is taken, and `pointers` ends with
    // the nullptr that execv needs. The object is built before fork and outlives execv, so the
    // child allocates nothing.
    explicit ArgumentVector(const QStringList& arguments)
    {
        for (const QString& argument : arguments)
            bytes.append(QFile::encodeName(argument));
        for (QByteArray& b : bytes)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    QList<QByteArray> bytes;
    std::vector<char*> pointers;
};

// Started in a session of its own: a Ctrl-C at the server's terminal or the server's end does not
// reach it, and only this server's cancel does. Its standard output and error go to `logPath`.
qint64 Spawn(const QStringList& arguments, const QString& logPath, const QString& folder)
{
    // The log is opened for appending, so a resumed shard's log goes on after the earlier run's
    // lines. O_CLOEXEC keeps these descriptors out of any other child; the dup2 copies made in the
    // child do not carry the flag, so standard output and error survive the exec.
    const ArgumentVector argv(arguments);
    const QByteArray log = QFile::encodeName(logPath);
    const QByteArray dir = QFile::encodeName(folder);
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0)
        return -1;
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // If fork fails, -1 is returned after the log is closed, and callers treat any pid <= 0 as a
    // failed start.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // Nothing of the server (its listening socket, its connections) goes with the run.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        // A failed chdir or execv ends the child with 127. poll reads that as an ordinary exit
        // code, so endRun reports the job as failed with code 127 and the log's last line.
        if (::chdir(dir.constData()) != 0)
            ::_exit(127);
        // The server's own signal handling is not the run's.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // The child inherits the server's blocked signals across fork and exec. Clearing the mask
        // lets the SIGTERM sent by cancel reach the run.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv.pointers[0], argv.pointers.data());
        ::_exit(127);
    }
    ::close(logFd);
    // The parent closes its copies. The child keeps its own through dup2, and open can fail for
    // /dev/null, hence the check.
    if (nullFd >= 0)
        ::close(nullFd);
    // The child is not reaped here. Callers record it with child=true, so poll collects its status
    // with waitpid.
    return pid;
}

// One to forty ASCII letters, digits, '-' or '_', so an id is always a single path component under
// jobs/. "ab_C-9" passes; "../x", "" and "名前" do not.
bool SafeId(const QString& id)
{
    if (id.isEmpty() || id.size() > 40)
        return false;
    for (const QChar c : id) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

// A process still writing `output`: an ordela-batch whose arguments name it after --output. A
// server killed between starting a run and recording its pid would otherwise start a second writer.
qint64 LiveWriterOf(const QString& output)
{
    // Matches the path exactly as encoded. Another spelling of the same file is not found. The
    // server's own pid is skipped, and entries that are not numbers or cannot be read are skipped
    // as well.
    const QByteArray wanted = QFile::encodeName(output);
    const QDir proc(u"/proc"_s);
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid())
            continue;
        QFile file(proc.filePath(entry + u"/cmdline"_s));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // /proc cmdline separates arguments with NUL bytes and ends with one, so the split leaves
        // an empty last piece. The loop pairs each argument with the next, and at most 64 KiB of a
        // command line is read.
        const QList<QByteArray> arguments = file.read(64 * 1024).split('\0');
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments.at(i) == "--output" && arguments.at(i + 1) == wanted)
                return pid;
        }
    }
    return 0;
}

} // namespace

// A process's start time in clock ticks since boot. Together with the pid it names one process
// even after the pid is reused. Returns 0 for pid <= 0, an unreadable or gone process, a zombie
// (Z) or a dead one (X), so an exited but unreaped child also reads as 0.
quint64 ProcessStartTicks(qint64 pid)
{
    if (pid <= 0)
        return 0;
    QFile file(u"/proc/%1/stat"_s.arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // "PID (comm) S ..." where comm may hold anything: the fields after the last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Field n of the stat line, counted from 1, lands at fields[n - 3]. The start time (field 22)
    // is therefore fields[19], which needs at least 20 pieces.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // fields[0] is the state (field 3); the start time is field 22.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    return fields.at(19).toULongLong();
}

// The poll timer is only set up here. load() starts it once the saved jobs have been taken up.
WebJobs::WebJobs(const WebJobSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_poll.setInterval(settings.pollMs);
    connect(&m_poll, &QTimer::timeout, this, &WebJobs::poll);
}

WebJobs::~WebJobs() = default;

QString WebJobs::jobFolder(const QString& id) const
{
    return QDir(m_settings.stateFolder).filePath(u"jobs/"_s + id);
}

QString WebJobs::resultPath(const Job& job) const
{
    return QDir(jobFolder(job.id)).filePath(kResultFile);
}

// A one-shard job writes result.csv directly and needs no merge. Otherwise shards write
// shard-0.csv … shard-(n-1).csv; with three shards, shard 2 writes shard-2.csv.
QString WebJobs::shardOutput(const Job& job, int shard) const
{
    if (job.shards == 1)
        return resultPath(job);
    return QDir(jobFolder(job.id)).filePath(u"shard-%1.csv"_s.arg(shard));
}

QString WebJobs::saveJob(const Job& job, const QString& folder) const
{
    QJsonArray processes;
    for (const Process& p : job.processes)
        processes.append(
            QJsonObject{{u"shard"_s, p.shard}, {u"pid"_s, p.pid}, {u"startTicks"_s, QString::number(p.startTicks)}});
    QJsonArray carried;
    for (const Carried& c : job.carried)
        carried.append(QJsonObject{{u"search"_s, c.search},
                                   {u"place"_s, c.place},
                                   {u"service"_s, c.service},
                                   {u"none"_s, c.none},
                                   {u"skipped"_s, c.skipped},
                                   {u"stateStarted"_s, c.stateStarted.toString(Qt::ISODateWithMs)}});
    const QJsonObject json{
        {u"format"_s, 1},
        {u"id"_s, job.id},
        {u"owner"_s, job.owner},
        {u"list"_s, job.listName},
        {u"created"_s, Time(job.created)},
        {u"header"_s, job.header},
        {u"bindings"_s,
         QJsonObject{{u"company"_s, job.bindings.companyColumn},
                     {u"address"_s, job.bindings.addressColumn},
                     {u"key"_s, job.bindings.keyColumn}}},
        {u"shards"_s, job.shards},
        {u"listRows"_s, job.listRows},
        {u"phase"_s, QString::fromLatin1(PhaseName(int(job.phase)))},
        {u"end"_s, job.end},
        {u"why"_s, job.why},
        {u"resume"_s, job.resume},
        {u"cancelRequested"_s, job.cancelRequested},
        {u"deleteRequested"_s, job.deleteRequested},
        {u"queuedAt"_s, job.queuedAt.toString(Qt::ISODateWithMs)},
        {u"runStartedAt"_s, job.runStartedAt.toString(Qt::ISODateWithMs)},
        {u"earlierMs"_s, job.earlierMs},
        {u"processes"_s, processes},
        {u"carried"_s, carried},
    };
    QSaveFile file(QDir(folder.isEmpty() ? jobFolder(job.id) : folder).filePath(kJobFile));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(QJsonDocument(json).toJson(QJsonDocument::Indented));
    return file.commit() ? QString() : file.errorString();
}

// nullopt for a missing or unparsable job.json, another format, a bad id or an id that differs
// from the folder's name. Missing fields fall back to header=true, columns -1, one shard (clamped
// to 1..64) and phase Queued. Exit codes and signal times are not stored, and every process is
// read back with child=false, because this server did not fork it; poll then follows it through
// its start ticks.
std::optional<WebJobs::Job> WebJobs::readJob(const QString& folder) const
{
    QFile file(QDir(folder).filePath(kJobFile));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject json = QJsonDocument::fromJson(file.read(1024 * 1024)).object();
    if (json.value(u"format"_s).toInt() != 1)
        return std::nullopt;
    Job job;
    job.id = json.value(u"id"_s).toString();
    if (!SafeId(job.id) || job.id != QFileInfo(folder).fileName())
        return std::nullopt;
    job.owner = json.value(u"owner"_s).toString();
    job.listName = json.value(u"list"_s).toString();
    job.created = ParseTime(json.value(u"created"_s));
    job.header = json.value(u"header"_s).toBool(true);
    const QJsonObject bindings = json.value(u"bindings"_s).toObject();
    job.bindings.companyColumn = bindings.value(u"company"_s).toInt(-1);
    job.bindings.addressColumn = bindings.value(u"address"_s).toInt(-1);
    job.bindings.keyColumn = bindings.value(u"key"_s).toInt(-1);
    job.shards = std::clamp(json.value(u"shards"_s).toInt(1), 1, 64);
    job.listRows = json.value(u"listRows"_s).toInt();
    const QString phase = json.value(u"phase"_s).toString();
    job.phase = phase == u"running" ? Job::Phase::Running
        : phase == u"merging"       ? Job::Phase::Merging
        : phase == u"ended"         ? Job::Phase::Ended
                                    : Job::Phase::Queued;
    job.end = json.value(u"end"_s).toString();
    job.why = json.value(u"why"_s).toString();
    job.resume = json.value(u"resume"_s).toBool();
    job.cancelRequested = json.value(u"cancelRequested"_s).toBool();
    job.deleteRequested = json.value(u"deleteRequested"_s).toBool();
    job.queuedAt = QDateTime::fromString(json.value(u"queuedAt"_s).toString(), Qt::ISODateWithMs);
    job.runStartedAt = QDateTime::fromString(json.value(u"runStartedAt"_s).toString(), Qt::ISODateWithMs);
    // Read as a double: QJsonValue::toInt gives its default for a value outside int's range.
    job.earlierMs = qint64(json.value(u"earlierMs"_s).toDouble());
    for (const QJsonValue v : json.value(u"processes"_s).toArray()) {
        const QJsonObject p = v.toObject();
        job.processes.append(Process{p.value(u"shard"_s).toInt(),
                                     qint64(p.value(u"pid"_s).toDouble()),
                                     p.value(u"startTicks"_s).toString().toULongLong(),
                                     false,
                                     {}});
    }
    for (const QJsonValue v : json.value(u"carried"_s).toArray()) {
        const QJsonObject c = v.toObject();
        job.carried.append(Carried{c.value(u"search"_s).toInt(), c.value(u"place"_s).toInt(),
                                   c.value(u"service"_s).toInt(), c.value(u"none"_s).toInt(),
                                   c.value(u"skipped"_s).toInt(),
                                   QDateTime::fromString(c.value(u"stateStarted"_s).toString(), Qt::ISODateWithMs)});
    }
    // One Carried entry per shard, padded or cut to the shard count, since startRun and jobJson
    // index it by shard.
    job.carried.resize(job.shards);
    return job;
}

// Order matters here. Leftover folders are removed and jobs read before takeUp resolves their
// processes. publish then shows the resolved states, startQueued runs the requeued jobs first
// (their queuedAt is the epoch), and only then does the poll timer start. Returns an empty string
// on success.
QString WebJobs::load()
{
    QDir jobs(QDir(m_settings.stateFolder).filePath(u"jobs"_s));
    if (!jobs.mkpath(u"."_s))
        return u"cannot make the folder %1"_s.arg(jobs.path());
    for (const QFileInfo& entry : jobs.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // These names start with '.', hence QDir::Hidden in the listing.
        if (entry.fileName().startsWith(u".deleted-"_s) || entry.fileName().startsWith(u".new-"_s)) {
            // A delete the server did not finish, a job it did not finish making.
            QDir(entry.filePath()).removeRecursively();
            continue;
        }
        std::optional<Job> job = readJob(entry.filePath());
        if (!job)
            continue; // not a job's folder (a half-made one: its job.json is written last)
        m_jobs.insert(job->id, *job);
    }
    for (Job& job : m_jobs)
        takeUp(job);
    for (const Job& job : std::as_const(m_jobs))
        publish(job);
    startQueued();
    m_poll.start();
    return QString();
}

// A job as the last server left it: its runs that live are followed, those that are gone continued.
void WebJobs::takeUp(Job& job)
{
    // A saved run lives only when its pid still has the saved start ticks. For a shard run that is
    // gone, the exit code is taken from its finished state file, else -1. The merge (shard -1)
    // gets no code, so a Merging job without runs merges again below.
    QList<Process> living;
    for (const Process& p : std::as_const(job.processes)) {
        if (p.startTicks != 0 && ProcessStartTicks(p.pid) == p.startTicks) {
            living.append(p);
        } else if (p.shard >= 0) {
            const std::optional<LiveState> state = ReadState(shardOutput(job, p.shard));
            job.exitCodes.insert(p.shard, state && state->stage == LiveState::Stage::Finished ? state->exitCode : -1);
        }
    }
    job.processes = living;
    // Living runs of a job being deleted are signalled and left to poll, which removes the folder
    // once they end. Without living runs the folder goes now.
    if (job.deleteRequested) {
        for (const Process& p : std::as_const(job.processes))
            ::kill(pid_t(p.pid), SIGTERM);
        if (job.processes.isEmpty())
            removeFolder(job.id);
        return;
    }
    if (job.phase == Job::Phase::Merging && job.processes.isEmpty()) {
        startMerge(job);
        return;
    }
    // Queued and ended jobs stay as saved, and a running job with living runs is followed by poll.
    if (job.phase != Job::Phase::Running || !job.processes.isEmpty())
        return;
    // Every run of the job is gone. The server was stopped or killed with them: one that completed
    // counts, one killed or stopped by a signal nobody here asked for goes on from its last line.
    // One that ended by itself (interrupted, failed) while no server watched ends the job as it
    // would have with one.
    bool unfinished = false;
    bool endedByItself = false;
    // With two shards, shard 0 completed and shard 1 without a finished state (code -1), the job
    // is queued again with resume. If shard 1's state had finished with code 3, endRun would end
    // the job as interrupted.
    for (int shard = 0; shard < job.shards; ++shard) {
        const std::optional<LiveState> state = ReadState(shardOutput(job, shard));
        if (state && state->end == RunEnd::Completed)
            continue;
        unfinished = true;
        const int code = job.exitCodes.value(shard, -1);
        if (code != -1 && code != 0 && code != kExitCancelled)
            endedByItself = true;
    }
    if (!unfinished || job.cancelRequested || endedByItself) {
        endRun(job);
        return;
    }
    // The time of the lost run moves into earlierMs, so elapsed time is not counted twice when the
    // run starts again.
    job.earlierMs += job.runStartedAt.isValid()
        ? std::max<qint64>(0, job.runStartedAt.msecsTo(QDateTime::currentDateTimeUtc()))
        : 0;
    job.runStartedAt = QDateTime();
    job.exitCodes.clear();
    job.phase = Job::Phase::Queued;
    job.resume = true;
    // Ahead of the jobs that were waiting: it was running when the server went.
    job.queuedAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    saveJob(job);
}

WebJobAnswer WebJobs::message(int status, const QString& text) const
{
    return WebJobAnswer{status, QJsonObject{{u"message"_s, text}}};
}

// Checks the shard count, then moves the uploaded list folder into jobs/.new-<id>, drops its
// list.json, writes job.json and renames the folder into place. If the write or the last rename
// fails, the building folder and the moved list are removed and 500 is returned. Success answers
// 201 with the id.
WebJobAnswer WebJobs::create(const QString& owner, const QString& listFolder, const QString& listName, int listRows,
                             const ColumnBindings& bindings, bool header, int shards)
{
    if (shards < 1 || shards > m_settings.maxShards)
        return message(400, u"分割数は1から%1までで指定してください。"_s.arg(m_settings.maxShards));
    Job job;
    job.id = QString::fromLatin1(RandomToken(12));
    job.owner = owner;
    job.listName = listName;
    job.created = QDateTime::currentDateTimeUtc();
    job.header = header;
    job.bindings = bindings;
    job.shards = shards;
    job.listRows = listRows;
    job.queuedAt = QDateTime::currentDateTimeUtc();
    job.carried.resize(shards);
    // Made beside the jobs and renamed into place whole: a folder under jobs/ always has its job.json.
    const QString building = QDir(m_settings.stateFolder).filePath(u"jobs/.new-"_s + job.id);
    const QString folder = jobFolder(job.id);
    // If this rename fails nothing has moved, and the list folder stays where it was.
    if (!QDir().rename(listFolder, building))
        return message(500, u"リストをジョブに移せませんでした。"_s);
    QFile::remove(QDir(building).filePath(u"list.json"_s));
    if (!saveJob(job, building).isEmpty() || !QDir().rename(building, folder)) {
        QDir(building).removeRecursively();
        return message(500, u"ジョブを保存できませんでした。"_s);
    }
    m_jobs.insert(job.id, job);
    // Published from the stored copy, the one that later changes go to.
    publish(m_jobs[job.id]);
    startQueued();
    return WebJobAnswer{201, QJsonObject{{u"job"_s, job.id}}};
}

// An unknown id, another owner's job and a job being deleted all give nullptr, and so the same
// 404.
WebJobs::Job* WebJobs::owned(const QString& owner, const QString& id)
{
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end() || it->owner != owner || it->deleteRequested)
        return nullptr;
    return &*it;
}

// A queued job ends as cancelled at once. A running or merging job gets SIGTERM for each run; poll
// sends the second one after secondSignalMs, and endRun ends the job as cancelled because
// cancelRequested is set. An ended job, or one already cancelling, gets 409.
WebJobAnswer WebJobs::cancel(const QString& owner, const QString& id)
{
    Job* job = owned(owner, id);
    if (!job)
        return message(404, u"ジョブが見つかりません。"_s);
    if (job->phase == Job::Phase::Ended || job->cancelRequested)
        return message(409, u"このジョブはキャンセルできる状態ではありません。"_s);
    job->cancelRequested = true;
    if (job->phase == Job::Phase::Queued) {
        finish(*job, u"cancelled"_s);
    } else {
        // ordela-batch ends its run within a second or two on the first signal, as on Ctrl-C.
        for (Process& p : job->processes) {
            ::kill(pid_t(p.pid), SIGTERM);
            p.signalledAt = QDateTime::currentDateTimeUtc();
        }
        saveJob(*job);
        publish(*job);
    }
    return WebJobAnswer{202, jobJson(*job)};
}

// Only a job that ended cancelled or interrupted goes back to the queue. queuedAt is set to now,
// so it waits behind jobs already queued; takeUp instead puts a job first. The resume flag makes
// startRun keep completed shards and pass --resume.
WebJobAnswer WebJobs::resume(const QString& owner, const QString& id)
{
    Job* job = owned(owner, id);
    if (!job)
        return message(404, u"ジョブが見つかりません。"_s);
    if (job->phase != Job::Phase::Ended || (job->end != u"cancelled" && job->end != u"interrupted"))
        return message(409, u"続きから取得できるのは、キャンセルまたは中断したジョブです。"_s);
    job->phase = Job::Phase::Queued;
    job->resume = true;
    job->cancelRequested = false;
    job->end.clear();
    job->why.clear();
    job->queuedAt = QDateTime::currentDateTimeUtc();
    saveJob(*job);
    publish(*job);
    startQueued();
    return WebJobAnswer{202, jobJson(*job)};
}

// With living runs, the job stays in m_jobs with deleteRequested set until poll sees the last run
// end. Its snapshot goes now, and publish skips such jobs, so the API no longer shows it. Answers
// 204 either way.
WebJobAnswer WebJobs::remove(const QString& owner, const QString& id)
{
    Job* job = owned(owner, id);
    if (!job)
        return message(404, u"ジョブが見つかりません。"_s);
    job->deleteRequested = true;
    if (job->processes.isEmpty()) {
        removeFolder(id);
    } else {
        // Its files go once its runs have ended: a run never writes into a folder that is gone.
        for (Process& p : job->processes) {
            ::kill(pid_t(p.pid), SIGTERM);
            p.signalledAt = QDateTime::currentDateTimeUtc();
        }
        saveJob(*job);
        QMutexLocker lock(&m_snapshotMutex);
        m_snapshot.remove(id);
    }
    return WebJobAnswer{204, {}};
}

// Renamed first, so a removal cut short by a stopped server leaves a .deleted- folder that load()
// finishes. When the rename fails, the folder is removed where it is.
void WebJobs::removeFolder(const QString& id)
{
    const QString gone = QDir(m_settings.stateFolder).filePath(u"jobs/.deleted-"_s + id);
    if (QDir().rename(jobFolder(id), gone))
        QDir(gone).removeRecursively();
    else
        QDir(jobFolder(id)).removeRecursively();
    m_jobs.remove(id);
    QMutexLocker lock(&m_snapshotMutex);
    m_snapshot.remove(id);
}

// Runs `work` on this object's thread. From another thread the caller blocks until it is done.
// After stop() the work is skipped and the 503 answer stays.
WebJobAnswer WebJobs::call(const std::function<WebJobAnswer()>& work)
{
    if (QThread::currentThread() == thread())
        return work();
    WebJobAnswer answer{503, QJsonObject{{u"message"_s, u"サーバーを停止しています。"_s}}};
    QMetaObject::invokeMethod(
        this,
        [this, &work, &answer] {
            if (!m_stopped)
                answer = work();
        },
        Qt::BlockingQueuedConnection);
    return answer;
}

// Each pass starts the oldest queued job, by queuedAt and then by creation time, while running and
// merging jobs number fewer than maxRunningJobs. startRun always moves that job out of Queued (to
// Running, Merging or Ended), so the loop ends.
void WebJobs::startQueued()
{
    if (m_stopped)
        return;
    for (;;) {
        int running = 0;
        Job* next = nullptr;
        for (Job& job : m_jobs) {
            if (job.phase == Job::Phase::Running || job.phase == Job::Phase::Merging)
                ++running;
            else if (job.phase == Job::Phase::Queued && !job.deleteRequested
                     && (!next || job.queuedAt < next->queuedAt
                         || (job.queuedAt == next->queuedAt && job.created < next->created)))
                next = &job;
        }
        // Every queued job is published again because its place in the queue, part of its JSON,
        // may have moved.
        if (!next || running >= m_settings.maxRunningJobs) {
            // The queue's places change as jobs start and end.
            for (const Job& job : std::as_const(m_jobs)) {
                if (job.phase == Job::Phase::Queued)
                    publish(job);
            }
            return;
        }
        startRun(*next);
    }
}

// For a resumed job, a shard that completed and still has its output is not run again. A state
// file's counts go into carried only once, since stateStarted records which run's counts were
// added. Example: a state started at T1 with carried.stateStarted T0 adds its counts and records
// T1, and resuming again before a new run writes its state adds nothing.
void WebJobs::startRun(Job& job)
{
    job.phase = Job::Phase::Running;
    job.runStartedAt = QDateTime::currentDateTimeUtc();
    job.exitCodes.clear();
    job.carried.resize(job.shards);
    for (int shard = 0; shard < job.shards; ++shard) {
        const std::optional<LiveState> state = ReadState(shardOutput(job, shard));
        if (job.resume && state) {
            // A share that completed is done; the counts of a run that is over are kept.
            if (state->end == RunEnd::Completed && QFileInfo::exists(shardOutput(job, shard)))
                continue;
            Carried& carried = job.carried[shard];
            if (state->started.isValid() && state->started != carried.stateStarted) {
                carried.search += state->sources.search;
                carried.place += state->sources.place;
                carried.service += state->sources.service;
                carried.none += state->sources.none;
                carried.skipped += state->sources.skipped;
                carried.stateStarted = state->started;
            }
        }
        // One shard that cannot be started ends the whole job as failed, after the shards already
        // started are signalled.
        if (!spawnShard(job, shard)) {
            for (const Process& p : std::as_const(job.processes))
                ::kill(pid_t(p.pid), SIGTERM);
            finish(job, u"failed"_s, u"ordela-batch を起動できませんでした。"_s);
            return;
        }
    }
    // The resume flag covers only this start. It is saved before any run can end, so a later
    // restart sees the runs that were started.
    job.resume = false;
    saveJob(job);
    // Every share had completed. endRun finds code 0 for each from its state file and ends the job
    // or starts the merge.
    if (job.processes.isEmpty()) {
        endRun(job); // every share had completed: the merge is what is left
        return;
    }
    publish(job);
}

// Builds one shard's command line. --shard is "index/count" with the index from 0, each shard gets
// its own browser profile folder, and --resume or --force follows from the job's flag and an
// existing output. Returns false only when the process cannot be started.
bool WebJobs::spawnShard(Job& job, int shard)
{
    const QDir folder(jobFolder(job.id));
    QStringList arguments{m_settings.batchProgram, folder.filePath(kListFile),
                          u"--company"_s,          QString::number(job.bindings.companyColumn),
                          u"--address"_s,          QString::number(job.bindings.addressColumn)};
    if (job.bindings.keyColumn >= 0)
        arguments << u"--key"_s << QString::number(job.bindings.keyColumn);
    if (!job.header)
        arguments << u"--no-header"_s;
    arguments << u"--output"_s << shardOutput(job, shard);
    if (!m_settings.deployPath.isEmpty())
        arguments << u"--deploy"_s << m_settings.deployPath;
    if (job.shards > 1)
        arguments << u"--shard"_s << u"%1/%2"_s.arg(shard).arg(job.shards);
    if (!m_settings.proxyFile.isEmpty())
        arguments << u"--proxy-file"_s << m_settings.proxyFile;
    arguments << u"--browser-profile"_s << folder.filePath(u"profile-%1"_s.arg(shard));
    if (m_settings.giveUpAfterSeconds > 0)
        arguments << u"--give-up-after"_s << QString::number(m_settings.giveUpAfterSeconds);
    if (job.resume)
        arguments << u"--resume"_s;
    // A fresh run has no file to go on with; --force only for the leftovers of a run that never wrote
    // a row (it is refused otherwise, and nothing is replaced).
    else if (QFileInfo::exists(shardOutput(job, shard)))
        arguments << u"--force"_s;
    // Never a second writer: a run of this share that is still there is followed instead.
    if (const qint64 living = LiveWriterOf(shardOutput(job, shard)); living > 0) {
        // A writer found with start ticks is adopted with child=false, and poll follows it through
        // /proc and its state file. When its ticks read 0 (it has just ended), a new run is
        // spawned.
        if (const quint64 ticks = ProcessStartTicks(living); ticks != 0) {
            job.processes.append(Process{shard, living, ticks, false, {}});
            return true;
        }
    }
    const qint64 pid = Spawn(arguments, folder.filePath(u"batch-%1.log"_s.arg(shard)), folder.path());
    if (pid <= 0)
        return false;
    // child=true lets poll reap it. If the child has already exited, ProcessStartTicks gives 0,
    // and a restart then treats the run as gone.
    job.processes.append(Process{shard, pid, ProcessStartTicks(pid), true, {}});
    return true;
}

// The merge runs as shard -1. poll and takeUp store its exit code under key -1, which endRun's
// Merging branch reads. --force lets it write over an existing result.csv.
void WebJobs::startMerge(Job& job)
{
    const QDir folder(jobFolder(job.id));
    QStringList arguments{m_settings.batchProgram, u"merge"_s, u"--force"_s, resultPath(job)};
    for (int shard = 0; shard < job.shards; ++shard)
        arguments << shardOutput(job, shard);
    job.phase = Job::Phase::Merging;
    job.exitCodes.clear();
    const qint64 pid = Spawn(arguments, folder.filePath(u"merge.log"_s), folder.path());
    if (pid <= 0) {
        finish(job, u"failed"_s, u"ordela-batch merge を起動できませんでした。"_s);
        return;
    }
    job.processes.append(Process{-1, pid, ProcessStartTicks(pid), true, {}});
    saveJob(job);
    publish(job);
}

// Ends the job without signalling anything: callers kill runs first where there are any. The time
// of the current run is added to earlierMs before runStartedAt is cleared.
void WebJobs::finish(Job& job, const QString& end, const QString& why)
{
    if (job.runStartedAt.isValid())
        job.earlierMs += std::max<qint64>(0, job.runStartedAt.msecsTo(QDateTime::currentDateTimeUtc()));
    job.runStartedAt = QDateTime();
    job.phase = Job::Phase::Ended;
    job.end = end;
    job.why = why;
    job.processes.clear();
    job.exitCodes.clear();
    saveJob(job);
    publish(job);
}

// Every run of the job has ended: what the job came to.
void WebJobs::endRun(Job& job)
{
    // A merge ends the job: completed on code 0, cancelled if asked, otherwise failed with the
    // merge log's last line.
    if (job.phase == Job::Phase::Merging) {
        const int code = job.exitCodes.value(-1, -1);
        if (code == 0)
            finish(job, u"completed"_s);
        else if (job.cancelRequested)
            finish(job, u"cancelled"_s);
        else
            finish(job, u"failed"_s,
                   u"結果ファイルをまとめられませんでした。"_s
                       + LastLogLine(QDir(jobFolder(job.id)).filePath(u"merge.log"_s)));
        return;
    }
    // Each shard's code comes from poll or takeUp. Without one, a completed state counts as 0 and
    // anything else as -1. Precedence: any other code fails the job (only the first such shard is
    // reported), then cancel, then timeout, then a lost run.
    bool failed = false, gone = false, cancelled = false, interrupted = false;
    int failedShard = 0, failedCode = 0;
    QString holdText;
    for (int shard = 0; shard < job.shards; ++shard) {
        const std::optional<LiveState> state = ReadState(shardOutput(job, shard));
        // With three shards ending 0, 3 and -1 and no cancel, the job ends interrupted with the
        // no-response message. Had one ended with 2, it would fail with shard 2's code and log
        // line.
        const int code = job.exitCodes.contains(shard) ? job.exitCodes.value(shard)
                                                       : (state && state->end == RunEnd::Completed ? 0 : -1);
        if (code == 0)
            continue;
        if (code == kExitCancelled) {
            cancelled = true;
        } else if (code == kExitInterrupted) {
            interrupted = true;
        } else if (code == -1) {
            gone = true;
        } else if (!failed) {
            failed = true;
            failedShard = shard;
            failedCode = code;
        }
    }
    if (failed) {
        const QString line = LastLogLine(QDir(jobFolder(job.id)).filePath(u"batch-%1.log"_s.arg(failedShard)));
        finish(job, u"failed"_s,
               u"取得処理が失敗しました（ordela-batch の終了コード %1）。"_s.arg(failedCode)
                   + (line.isEmpty() ? QString() : u"\n"_s + line));
    } else if (job.cancelRequested && (cancelled || gone || interrupted)) {
        finish(job, u"cancelled"_s);
    } else if (interrupted) {
        finish(job, u"interrupted"_s,
               u"地図サイトまたはディレクトリサービスが長い間応答しなかったため中断しました。"
               u"「続きから」で最後の行の次から取得できます。"_s);
    } else if (cancelled || gone) {
        finish(job, u"interrupted"_s,
               u"取得処理が途中で終了しました（サーバーの停止など）。「続きから」で最後の行の次から取得できます。"_s);
    } else if (job.shards == 1) {
        finish(job, u"completed"_s);
    } else {
        startMerge(job);
    }
}

// Collects the runs that have ended. Children are reaped with waitpid: an exit gives its code, and
// a death by signal or a lost child gives -1. For adopted runs, changed start ticks mean the run
// has ended, and its state file tells how. Jobs whose last run ended move on through endRun,
// deleted jobs lose their folder, and free places are filled.
void WebJobs::poll()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList ended;
    for (Job& job : m_jobs) {
        if (job.processes.isEmpty())
            continue;
        bool changed = false;
        for (qsizetype i = 0; i < job.processes.size();) {
            Process& p = job.processes[i];
            // -2 stays apart from -1 (gone or killed) and from real exit codes 0..255.
            int code = -2; // still running
            if (p.child) {
                int status = 0;
                const pid_t waited = ::waitpid(pid_t(p.pid), &status, WNOHANG);
                if (waited == pid_t(p.pid))
                    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                else if (waited < 0 && errno == ECHILD)
                    code = -1;
            } else if (ProcessStartTicks(p.pid) != p.startTicks) {
                // A run this server did not start: its state file tells how it ended.
                const std::optional<LiveState> state
                    = p.shard >= 0 ? ReadState(shardOutput(job, p.shard)) : std::nullopt;
                // A merge this server did not start has no state file of its own; an existing
                // result.csv counts as its success.
                code = state && state->stage == LiveState::Stage::Finished ? state->exitCode
                    : p.shard < 0 && QFileInfo::exists(resultPath(job))    ? 0
                                                                           : -1;
            }
            if (code == -2) {
                // A cancelled run that is still there is told once more: the second signal stops it at once.
                if (p.signalledAt.isValid() && p.signalledAt.msecsTo(now) > m_settings.secondSignalMs) {
                    ::kill(pid_t(p.pid), SIGTERM);
                    p.signalledAt = QDateTime();
                }
                ++i;
                continue;
            }
            // Removal goes by index, so `i` is not advanced after it.
            job.exitCodes.insert(p.shard, code);
            job.processes.removeAt(i);
            changed = true;
        }
        // Folders are removed after the loop because removeFolder takes the job out of m_jobs, the
        // map being walked.
        if (job.processes.isEmpty() && job.deleteRequested) {
            ended.append(job.id);
            continue;
        }
        if (changed && job.processes.isEmpty())
            endRun(job);
        else if (changed)
            saveJob(job);
        // Published every tick: the JSON reads live state files and elapsed time, and publish only
        // bumps the version when the JSON differs.
        publish(job);
    }
    for (const QString& id : std::as_const(ended))
        removeFolder(id);
    startQueued();
}

// Later call()s answer 503 and startQueued does nothing. Runs are left alone in their own
// sessions, so the next server's takeUp finds them living.
void WebJobs::stop()
{
    m_stopped = true;
    m_poll.stop();
}

// The snapshot map is what job(), jobs(), resultFile() and version() read from other threads,
// under the mutex. An entry whose version is still 0 is filled even when its JSON compares equal.
void WebJobs::publish(const Job& job)
{
    if (job.deleteRequested)
        return;
    const QJsonObject json = jobJson(job);
    QMutexLocker lock(&m_snapshotMutex);
    Snapshot& snapshot = m_snapshot[job.id];
    if (snapshot.json == json && snapshot.version != 0)
        return;
    snapshot.owner = job.owner;
    snapshot.json = json;
    snapshot.listName = job.listName;
    snapshot.created = job.created;
    // A result path is kept only when jobJson offered a download, so resultFile never hands out a
    // file of a running job.
    snapshot.resultPath = json.contains(u"download"_s) ? resultPath(job) : QString();
    ++snapshot.version;
}

// Builds the API view of a job from job.json fields and every shard's live state file. Counts are
// carried counts plus the current state's, unless that state was already added into carried. The
// remaining time is that of the slowest shard: 120 rows left at 40 rows a minute give 180000 ms,
// 180 seconds.
QJsonObject WebJobs::jobJson(const Job& job) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject json{{u"id"_s, job.id}, {u"list"_s, job.listName}, {u"started"_s, Time(job.created)}};
    int rows = 0, rowsDone = 0;
    int wholeRows = -1;
    Carried sources;
    QJsonArray shards;
    QString holdText;
    QDateTime nextTry;
    qint64 remainingMs = 0;
    bool remainingKnown = true;
    bool holding = false;
    for (int shard = 0; shard < job.shards; ++shard) {
        const std::optional<LiveState> state = ReadState(shardOutput(job, shard));
        const Carried carried = job.carried.value(shard);
        Carried counts = carried;
        QJsonObject entry{{u"index"_s, shard}};
        if (state) {
            wholeRows = state->listRows;
            rows += state->shareRows;
            rowsDone += state->rowsDone;
            if (state->started != carried.stateStarted) {
                counts.search += state->sources.search;
                counts.place += state->sources.place;
                counts.service += state->sources.service;
                counts.none += state->sources.none;
                counts.skipped += state->sources.skipped;
            }
            // A state file that has not finished counts as running only while the job runs or
            // merges. Otherwise it shows the end name, as for a run that was lost.
            const bool running = state->stage != LiveState::Stage::Finished
                && (job.phase == Job::Phase::Running || job.phase == Job::Phase::Merging);
            const QString shardState = QString::fromLatin1(running ? StageName(state->stage) : StateNameOf(state->end));
            entry.insert(u"rows"_s, state->shareRows);
            entry.insert(u"rowsDone"_s, state->rowsDone);
            entry.insert(u"state"_s, shardState);
            if (running && state->stage == LiveState::Stage::Holding) {
                holding = true;
                entry.insert(u"why"_s, state->holdText);
                // The job shows the text and next try of the first holding shard; every holding
                // shard gets its own "why".
                if (holdText.isEmpty()) {
                    holdText = state->holdText;
                    nextTry = state->nextTryAt;
                }
            }
            if (running) {
                const int left = state->shareRows - state->rowsDone;
                if (left > 0 && state->rowsPerMinute > 0)
                    remainingMs = std::max(remainingMs, qint64(left * 60000.0 / state->rowsPerMinute));
                else if (left > 0)
                    remainingKnown = false;
            }
        } else {
            entry.insert(u"rows"_s, 0);
            entry.insert(u"rowsDone"_s, 0);
            entry.insert(u"state"_s, job.phase == Job::Phase::Running ? u"running"_s : u"queued"_s);
            remainingKnown = false;
        }
        sources.search += counts.search;
        sources.place += counts.place;
        sources.service += counts.service;
        sources.none += counts.none;
        sources.skipped += counts.skipped;
        shards.append(entry);
    }
    json.insert(u"rows"_s, wholeRows >= 0 ? wholeRows : job.listRows);
    json.insert(u"rowsDone"_s, rowsDone);
    json.insert(u"sources"_s,
                QJsonObject{{u"search"_s, sources.search},
                            {u"place"_s, sources.place},
                            {u"service"_s, sources.service},
                            {u"none"_s, sources.none},
                            {u"skipped"_s, sources.skipped}});
    QString state, stateText, why;
    switch (job.phase) {
    case Job::Phase::Queued: {
        state = u"queued"_s;
        stateText = u"待機中"_s;
        // The place is 1 plus the queued jobs ahead of this one by startQueued's order. Two jobs
        // queued earlier give place 3.
        int place = 1;
        for (const Job& other : m_jobs) {
            if (other.phase == Job::Phase::Queued && !other.deleteRequested && other.id != job.id
                && (other.queuedAt < job.queuedAt || (other.queuedAt == job.queuedAt && other.created < job.created)))
                ++place;
        }
        why = job.resume ? u"続きからの取得を待っています（%1番目）。同時に実行できる取得は%2件までです。"_s
                         : u"順番待ちです（%1番目）。同時に実行できる取得は%2件までです。"_s;
        why = why.arg(place).arg(m_settings.maxRunningJobs);
        break;
    }
    case Job::Phase::Running:
    case Job::Phase::Merging:
        state = holding ? u"holding"_s : u"running"_s;
        stateText = holding ? u"待機中"_s : u"実行中"_s;
        why = job.cancelRequested              ? u"キャンセルしています。"_s
            : holding                          ? holdText
            : job.phase == Job::Phase::Merging ? u"分割した結果をまとめています。"_s
                                               : QString();
        if (holding && nextTry.isValid())
            json.insert(u"nextTryAt"_s, Time(nextTry));
        break;
    case Job::Phase::Ended:
        state = job.end;
        stateText = job.end == u"completed" ? u"完了"_s
            : job.end == u"cancelled"       ? u"キャンセル"_s
            : job.end == u"failed"          ? u"失敗"_s
                                            : u"中断"_s;
        why = job.why;
        break;
    }
    json.insert(u"state"_s, state);
    json.insert(u"stateText"_s, stateText);
    if (!why.isEmpty())
        json.insert(u"why"_s, why);
    // Earlier runs plus the current one. An ended job shows only earlierMs, since finish moved the
    // last run into it.
    qint64 elapsedMs = job.earlierMs;
    if (job.runStartedAt.isValid() && job.phase != Job::Phase::Ended)
        elapsedMs += std::max<qint64>(0, job.runStartedAt.msecsTo(now));
    json.insert(u"elapsedSeconds"_s, elapsedMs / 1000);
    // No estimate while merging, or when any running shard has rows left but no rate, or when any
    // shard has no state file yet.
    if (job.phase == Job::Phase::Running && remainingKnown)
        json.insert(u"remainingSeconds"_s, remainingMs / 1000);
    else if (job.phase == Job::Phase::Ended && job.end == u"completed")
        json.insert(u"remainingSeconds"_s, 0);
    json.insert(u"shards"_s, shards);
    json.insert(u"canCancel"_s, job.phase != Job::Phase::Ended && !job.cancelRequested);
    json.insert(u"canContinue"_s,
                job.phase == Job::Phase::Ended && (job.end == u"cancelled" || job.end == u"interrupted"));
    // Also offered for a failed, cancelled or interrupted job whose result.csv exists, which for
    // one shard holds the rows written so far.
    if (job.phase == Job::Phase::Ended && QFileInfo::exists(resultPath(job)))
        json.insert(u"download"_s, u"/api/jobs/%1/result"_s.arg(job.id));
    return json;
}

// Reads only the snapshot, so any thread can call it without touching files or m_jobs.
std::optional<QJsonObject> WebJobs::job(const QString& owner, const QString& id) const
{
    QMutexLocker lock(&m_snapshotMutex);
    const auto it = m_snapshot.constFind(id);
    if (it == m_snapshot.cend() || it->owner != owner)
        return std::nullopt;
    return it->json;
}

QList<QJsonObject> WebJobs::jobs(const QString& owner) const
{
    QList<const Snapshot*> mine;
    QMutexLocker lock(&m_snapshotMutex);
    for (const Snapshot& s : m_snapshot) {
        if (s.owner == owner)
            mine.append(&s);
    }
    // Newest job first, by creation time.
    std::sort(mine.begin(), mine.end(), [](const Snapshot* a, const Snapshot* b) { return a->created > b->created; });
    QList<QJsonObject> out;
    for (const Snapshot* s : std::as_const(mine))
        out.append(s->json);
    return out;
}

std::optional<std::pair<QString, QString>> WebJobs::resultFile(const QString& owner, const QString& id) const
{
    QMutexLocker lock(&m_snapshotMutex);
    const auto it = m_snapshot.constFind(id);
    if (it == m_snapshot.cend() || it->owner != owner || it->resultPath.isEmpty())
        return std::nullopt;
    // The result's path and the list's name, for a job that belongs to `owner` and has a download.
    return std::pair{it->resultPath, it->listName};
}

quint64 WebJobs::version(const QString& id) const
{
    QMutexLocker lock(&m_snapshotMutex);
    // 0 for an unknown id. A changed number means the job's JSON changed since it was last read.
    return m_snapshot.value(id).version;
}

} // namespace ordela
