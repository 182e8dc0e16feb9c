// SPDX-License-Identifier: MIT
// What the hidden browser costs per row on a page as heavy as the map site's, lean (LeanBrowser=1)
// and not (LeanBrowser=0):
//
//   lean_browser [ROWS] [ROUNDS]   (default 40 rows, 2 rounds)
//
// The same ROWS rows go through ordela-batch against HeavyMapSite, lean and not lean in turn, ROUNDS
// times each. For every row it prints the CPU time of the whole process tree of the run
// (ordela-batch, ordela-browser and every renderer, GPU and utility process below it), the bytes the
// site sent, by kind of request, and the tree's peak proportional set size (PSS). A row runs from
// the site's answer to its search to the answer to the next row's (the last: to the end of the
// run); the start of the run up to the first search is printed apart. Then, per kind of browser,
// the medians and the results compared: both runs' result files must be the same, byte for byte.
//
// The CPU time is the task clock of one perf event opened on ordela-batch before it runs its first
// instruction and inherited by every process it starts, read at each row's boundary: it holds the
// time of the processes that are still running and of those that have ended, without waiting for
// any of them (the rusage of waited children misses the renderers, which their zygote reaps). The
// PSS is summed from /proc/PID/smaps_rollup of the tree every 100 ms.
//
// Not a timed test: CPU milliseconds and bytes are counts and hold on a busy machine; wall times
// would not. With ORDELA_BENCH_SMOKE=1 (CTest, label "bench") it runs 2 rows once each way with
// short waits and checks the counts it can: lean sends no pictures, fonts or media, the full
// browser does, and the results are the same.
#include "Smoke.h"

#include "../tests/support/HeavyMapSite.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

using Kind = HeavyMapSite::Kind;
constexpr int kKinds = HeavyMapSite::kKinds;

// Task clock of a process and of everything it starts from now on; -1 when perf events are not
// allowed here (kernel.perf_event_paranoid above 2, or a container that forbids them).
int OpenTreeClock(pid_t pid)
{
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.inherit = 1;
    attr.exclude_kernel = 1; // allowed without privileges; the task clock counts the whole time on a CPU all the same
    attr.exclude_hv = 1;
    return int(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

double ReadClockMs(int fd)
{
    quint64 ns = 0;
    if (fd < 0 || ::read(fd, &ns, sizeof ns) != sizeof ns)
        return -1;
    return double(ns) / 1e6;
}

// "pid (comm) state ppid ...": the command may hold spaces and parentheses.
bool ReadStat(int pid, char& state, int& parent)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return false;
    state = fields.at(0).at(0);
    parent = fields.at(1).toInt();
    return true;
}

// The browser's process kind from its command line (--type=renderer), or its program's name.
QByteArray ProcessKind(int pid)
{
    QFile file(u"/proc/%1/cmdline"_s.arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    // Chromium rewrites its helpers' command lines into one string: the flag may be anywhere in it.
    const QByteArray line = file.readAll().replace('\0', ' ');
    const qsizetype type = line.indexOf("--type=");
    if (type >= 0)
        return line.mid(type + 7, line.indexOf(' ', type) - type - 7);
    const QByteArray program = line.left(line.indexOf(' '));
    return program.mid(program.lastIndexOf('/') + 1);
}

// The CPU time so far of one process, in ms, from /proc/PID/stat (utime + stime); -1 when gone.
double ProcessCpuMs(int pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    static const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) * tick;
}

struct Sample
{
    long pssKiB = 0;
    std::map<int, std::pair<QByteArray, double>> cpu; // pid → its kind and CPU ms so far
};

// The PSS of `root` and every process below it, in KiB, and each one's CPU time so far.
Sample SampleTree(int root)
{
    std::multimap<int, int> children;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        char state = 0;
        int parent = 0;
        if (number && ReadStat(pid, state, parent))
            children.emplace(parent, pid);
    }
    Sample sample;
    long& total = sample.pssKiB;
    std::vector<int> family{root};
    std::map<int, QByteArray> kinds;
    for (size_t i = 0; i < family.size(); ++i) {
        const double cpu = ProcessCpuMs(family[i]);
        QByteArray& kind = kinds[family[i]] = ProcessKind(family[i]);
        char state = 0;
        int parent = 0;
        // What the zygote forks are the renderers, whatever their command line says by now.
        if (ReadStat(family[i], state, parent) && kinds.count(parent) && kinds[parent] == "zygote")
            kind = "renderer";
        if (cpu >= 0)
            sample.cpu[family[i]] = {kind, cpu};
        QFile rollup(u"/proc/%1/smaps_rollup"_s.arg(family[i]));
        if (rollup.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : rollup.readAll().split('\n')) {
                if (line.startsWith("Pss:")) {
                    total += line.mid(4).trimmed().split(' ').value(0).toLong();
                    break;
                }
            }
        }
        const auto [from, to] = children.equal_range(family[i]);
        for (auto it = from; it != to; ++it)
            family.push_back(it->second);
    }
    return sample;
}

struct Row
{
    double cpuMs = 0;
    std::array<qint64, kKinds> bytes{};
    long peakPssKiB = 0;
};

struct RunFigures
{
    bool lean = false;
    double startCpuMs = 0; // from the start to the first search
    std::vector<Row> rows;
    long peakPssKiB = 0;
    int webglPages = 0;
    std::map<int, std::pair<QByteArray, double>> processCpu; // the last seen CPU ms of every process of the run
    int exitCode = -1;
    QByteArray result;
};

class Bench
{
public:
    Bench(const QString& folder, HeavyMapSite& site, int rows)
        : m_folder(folder)
        , m_site(site)
        , m_rows(rows)
    {}

    RunFigures run(bool lean, int round)
    {
        RunFigures figures;
        figures.lean = lean;
        const QString deploy = writeDeploy(lean);
        const QString output
            = QDir(m_folder).filePath(u"result-%1-%2.csv"_s.arg(lean ? u"lean"_s : u"full"_s).arg(round));
        m_site.clearCounts();
        m_site.server().clearRequests();

        // Started by hand rather than by QProcess: it must stop before it runs anything of its own
        // until the clock that follows it is open, and QProcess waits for the program to start.
        const QByteArray program = QFile::encodeName(QCoreApplication::applicationDirPath() + u"/ordela-batch"_s);
        const QStringList arguments{QDir(m_folder).filePath(u"list.csv"_s),
                                    u"--company"_s,
                                    u"1"_s,
                                    u"--address"_s,
                                    u"2"_s,
                                    u"--key"_s,
                                    u"0"_s,
                                    u"--output"_s,
                                    output,
                                    u"--force"_s,
                                    u"--deploy"_s,
                                    deploy,
                                    u"--browser-profile"_s,
                                    QDir(m_folder).filePath(u"profile-%1"_s.arg(lean)),
                                    u"--give-up-after"_s,
                                    u"60"_s};
        std::vector<QByteArray> words{program};
        for (const QString& argument : arguments)
            words.push_back(argument.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const QByteArray folder = QFile::encodeName(m_folder);
        const QByteArray dataHome = QFile::encodeName(QDir(m_folder).filePath(u"data"_s));
        const QByteArray log = QFile::encodeName(QDir(m_folder).filePath(u"batch-%1-%2.log"_s.arg(lean).arg(round)));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Its progress lines would bury the figures: they go to a file in the folder.
            const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFd < 0 || ::dup2(logFd, STDOUT_FILENO) < 0 || ::dup2(logFd, STDERR_FILENO) < 0
                || ::chdir(folder.constData()) != 0 || ::setenv("XDG_DATA_HOME", dataHome.constData(), 1) != 0)
                ::_exit(127);
            ::raise(SIGSTOP);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0)
            return figures;
        int status = 0;
        ::waitpid(pid, &status, WUNTRACED);
        const int clock = OpenTreeClock(pid);
        if (clock < 0)
            std::fprintf(stderr, "lean_browser: no perf task clock here (%s): CPU times are missing\n",
                         std::strerror(errno));
        ::kill(pid, SIGCONT);

        double rowStartMs = 0;
        std::array<qint64, kKinds> rowStartBytes{};
        long rowPeak = 0;
        int searches = 0;
        auto closeRow = [&](double nowMs) {
            Row row;
            row.cpuMs = nowMs - rowStartMs;
            for (int k = 0; k < kKinds; ++k)
                row.bytes[size_t(k)] = m_site.bytes(Kind(k)) - rowStartBytes[size_t(k)];
            row.peakPssKiB = rowPeak;
            figures.rows.push_back(row);
        };
        auto startRow = [&](double nowMs) {
            rowStartMs = nowMs;
            for (int k = 0; k < kKinds; ++k)
                rowStartBytes[size_t(k)] = m_site.bytes(Kind(k));
            rowPeak = 0;
        };
        m_site.setSearchArrived([&] {
            const double now = ReadClockMs(clock);
            if (searches++ == 0)
                figures.startCpuMs = now;
            else
                closeRow(now);
            startRow(now);
        });
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const Sample sample = SampleTree(pid);
            for (const auto& [process, seen] : sample.cpu)
                figures.processCpu[process] = seen;
            const long pss = sample.pssKiB;
            rowPeak = std::max(rowPeak, pss);
            figures.peakPssKiB = std::max(figures.peakPssKiB, pss);
        });
        sampler.start(100);
        // The site answers from this thread's event loop, which runs until the run has ended.
        QEventLoop loop;
        QTimer reaper;
        QObject::connect(&reaper, &QTimer::timeout, [&] {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                loop.quit();
        });
        reaper.start(50);
        loop.exec();
        sampler.stop();
        m_site.setSearchArrived({});
        if (searches > 0)
            closeRow(ReadClockMs(clock));
        if (clock >= 0)
            ::close(clock);
        figures.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        figures.webglPages = m_site.webglPages();
        QFile result(output);
        if (result.open(QIODevice::ReadOnly))
            figures.result = result.readAll();
        return figures;
    }

private:
    QString writeDeploy(bool lean)
    {
        const QString path = QDir(m_folder).filePath(u"deploy-%1.ini"_s.arg(lean));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            // Every row is found on the map: the directory service is never asked.
            file.write(
                QStringLiteral("[Deploy]\nMapBaseUrl=%1\nServiceBaseUrl=http://127.0.0.1:9\nServiceUser=ab\n"
                               "ServicePassword=cd\nServiceSalt=efghij\nSettleMs=%2\nPauseMs=%3\nLeanBrowser=%4\n")
                    .arg(m_site.baseUrl().toString(), qEnvironmentVariable("ORDELA_BENCH_SETTLE_MS", u"1000"_s),
                         qEnvironmentVariable("ORDELA_BENCH_PAUSE_MS", u"1000"_s), lean ? u"1"_s : u"0"_s)
                    .toUtf8());
        }
        return path;
    }

    QString m_folder;
    HeavyMapSite& m_site;
    int m_rows;
};

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintRow(const RunFigures& run, int round, size_t index)
{
    const Row& row = run.rows[index];
    qint64 total = 0;
    for (const qint64 b : row.bytes)
        total += b;
    std::printf("%s  round %d  row %2zu  cpu %7.1f ms  sent %7.1f KB (", run.lean ? "lean" : "full", round, index + 1,
                row.cpuMs, double(total) / 1024);
    bool first = true;
    for (int k = 0; k < kKinds; ++k) {
        if (!row.bytes[size_t(k)])
            continue;
        std::printf("%s%s %.1f", first ? "" : ", ", HeavyMapSite::KindName(Kind(k)),
                    double(row.bytes[size_t(k)]) / 1024);
        first = false;
    }
    std::printf(")  pss peak %.1f MB\n", double(row.peakPssKiB) / 1024);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool smoke = bench::Smoke();
    const int rows = args.size() > 1 ? args.at(1).toInt() : bench::SmokeOr(40, 2);
    const int rounds = args.size() > 2 ? args.at(2).toInt() : bench::SmokeOr(2, 1);
    if (smoke) {
        qputenv("ORDELA_BENCH_SETTLE_MS", "300");
        qputenv("ORDELA_BENCH_PAUSE_MS", "100");
    }
    QTemporaryDir dir;
    HeavyMapSite site;
    if (!dir.isValid() || !site.isListening()) {
        std::fputs("lean_browser: no folder or no port for the stand-in\n", stderr);
        return 1;
    }
    {
        // A number and a closing character: no company's name is the beginning of another's.
        QFile list(dir.filePath(u"list.csv"_s));
        if (!list.open(QIODevice::WriteOnly))
            return 1;
        list.write("\xEF\xBB\xBFNo,会社,住所\r\n");
        for (int i = 0; i < rows; ++i) {
            const QString company = u"山田商店"_s + QString::number(i) + u'号';
            const QString address = u"東京都港区芝公園"_s + QString::number(i % 9 + 1) + u"-2-8"_s;
            site.add(company, u"03-3433-%1"_s.arg(5100 + i), company, address);
            list.write(QByteArray::number(i) + ',' + company.toUtf8() + ',' + address.toUtf8() + "\r\n");
        }
    }
    std::printf("lean_browser: %d rows, %d rounds each way, SettleMs %s, PauseMs %s; %d cores, the machine is "
                "shared: CPU ms and bytes are counts, wall time is not shown\n",
                rows, rounds, qPrintable(qEnvironmentVariable("ORDELA_BENCH_SETTLE_MS", u"1000"_s)),
                qPrintable(qEnvironmentVariable("ORDELA_BENCH_PAUSE_MS", u"1000"_s)),
                int(::sysconf(_SC_NPROCESSORS_ONLN)));

    Bench bench(dir.path(), site, rows);
    std::vector<RunFigures> runs;
    for (int round = 1; round <= rounds; ++round) {
        for (const bool lean : {true, false}) {
            RunFigures run = bench.run(lean, round);
            std::printf("%s  round %d  start (to the first search): cpu %.1f ms; exit %d; %zu rows; WebGL drew on %d "
                        "pages\n",
                        lean ? "lean" : "full", round, run.startCpuMs, run.exitCode, run.rows.size(), run.webglPages);
            for (size_t i = 0; i < run.rows.size(); ++i)
                PrintRow(run, round, i);
            // Where the time went, by kind of process (as last seen, up to 100 ms before each ended).
            std::map<QByteArray, double> byKind;
            for (const auto& [process, seen] : run.processCpu)
                byKind[seen.first] += seen.second;
            std::printf("%s  round %d  cpu by process (ms, /proc):", lean ? "lean" : "full", round);
            for (const auto& [kind, ms] : byKind)
                std::printf(" %s %.0f", kind.constData(), ms);
            std::printf("\n");
            std::fflush(stdout);
            runs.push_back(std::move(run));
        }
    }

    int failures = 0;
    std::printf("\nper row (median over every row after the first of every round):\n");
    for (const bool lean : {true, false}) {
        std::vector<double> cpu;
        std::array<std::vector<double>, kKinds> bytes;
        long peak = 0;
        double start = 0;
        int startCount = 0;
        for (const RunFigures& run : runs) {
            if (run.lean != lean)
                continue;
            peak = std::max(peak, run.peakPssKiB);
            start += run.startCpuMs;
            ++startCount;
            for (size_t i = run.rows.size() > 1 ? 1 : 0; i < run.rows.size(); ++i) {
                cpu.push_back(run.rows[i].cpuMs);
                for (int k = 0; k < kKinds; ++k)
                    bytes[size_t(k)].push_back(double(run.rows[i].bytes[size_t(k)]));
            }
            if (run.exitCode != 0 || int(run.rows.size()) != rows) {
                std::printf("%s: the run ended with %d after %zu of %d rows\n", lean ? "lean" : "full", run.exitCode,
                            run.rows.size(), rows);
                ++failures;
            }
        }
        std::printf("%s: cpu %.1f ms; start %.1f ms; pss peak %.1f MB; KB sent:", lean ? "lean" : "full", Median(cpu),
                    startCount ? start / startCount : 0, double(peak) / 1024);
        for (int k = 0; k < kKinds; ++k)
            std::printf(" %s %.1f", HeavyMapSite::KindName(Kind(k)), Median(bytes[size_t(k)]) / 1024);
        std::printf("\n");
        if (smoke) {
            qint64 media = 0;
            for (const RunFigures& run : runs) {
                for (const Row& row : run.rows) {
                    if (run.lean == lean)
                        media += row.bytes[size_t(Kind::Image)] + row.bytes[size_t(Kind::Font)]
                            + row.bytes[size_t(Kind::Media)];
                }
            }
            if ((media == 0) != lean) {
                std::printf("%s: %lld bytes of pictures, fonts and media\n", lean ? "lean" : "full", media);
                ++failures;
            }
        }
    }
    for (const RunFigures& run : runs) {
        if (run.result != runs.front().result) {
            std::printf("the result files differ between the runs (kept in %s)\n", qPrintable(dir.path()));
            dir.setAutoRemove(false);
            ++failures;
            break;
        }
    }
    if (!runs.empty() && !failures)
        std::printf("the result files of every run are the same, %lld bytes\n", qint64(runs.front().result.size()));
    return failures ? 1 : 0;
}
