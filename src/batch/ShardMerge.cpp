// SPDX-License-Identifier: MIT
#include "batch/ShardMerge.h"

#include "batch/ShardIdentity.h"
#include "batch/Sha256.h"
#include "run/ResultWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace ordela {

namespace {

// Large enough that the system calls cost nothing next to the copying itself.
constexpr qsizetype kBlockSize = 1 << 20;

struct Shard
{
    QString path;
    ShardIdentity id;
};

QString Name(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString ShareText(const RunShard& shard)
{
    return QStringLiteral("%1/%2").arg(shard.index).arg(shard.count);
}

MergeResult Refuse(const QString& message)
{
    MergeResult result;
    result.status = MergeStatus::Refused;
    result.errorString = message;
    return result;
}

MergeResult Fail(const QString& message)
{
    MergeResult result;
    result.status = MergeStatus::Failed;
    result.errorString = message;
    return result;
}

// Every shard on its own: present, with its identity, complete and untouched since it completed.
MergeResult ReadShards(const QStringList& paths, QList<Shard>& shards)
{
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile())
            return Refuse(Name(path) + QStringLiteral(": no such shard file"));
        const ShardIdentityRead read = ReadShardIdentity(path);
        if (!read.identity) {
            return Refuse(read.missing ? Name(path)
                                  + QStringLiteral(": not a shard file: its identity %1 is missing")
                                        .arg(Name(ShardIdentityPath(path)))
                                       : read.errorString);
        }
        const ShardIdentity& id = *read.identity;
        if (!id.complete)
            return Refuse(Name(path)
                          + QStringLiteral(": shard %1 is incomplete: its run has not finished "
                                           "(go on with ordela-batch --resume)")
                                .arg(ShareText(id.shard)));
        if (info.size() != id.resultBytes)
            return Refuse(Name(path)
                          + QStringLiteral(": shard %1 has changed since its run completed "
                                           "(%2 bytes, %3 when it completed)")
                                .arg(ShareText(id.shard))
                                .arg(info.size())
                                .arg(id.resultBytes));
        if (id.resultSha256.isEmpty())
            return Refuse(Name(path)
                          + QStringLiteral(": shard %1 records no SHA-256 of its result, so it cannot be shown "
                                           "to be unchanged (ordela-batch --resume it to record one)")
                                .arg(ShareText(id.shard)));
        shards.append(Shard{path, id});
    }
    return MergeResult{MergeStatus::Merged, {}, 0, 0};
}

// Together: one run, every share once, the shares' rows as the list's rows split.
MergeResult OrderShards(QList<Shard>& shards)
{
    const Shard& first = shards.constFirst();
    for (const Shard& s : std::as_const(shards)) {
        const QString difference = first.id.differenceFrom(s.id);
        if (!difference.isEmpty())
            return Refuse(Name(s.path)
                          + QStringLiteral(": a shard of another run than %1: %2").arg(Name(first.path), difference));
    }
    const int count = first.id.shard.count;
    QList<const Shard*> byIndex(count, nullptr);
    for (const Shard& s : std::as_const(shards)) {
        const Shard*& slot = byIndex[s.id.shard.index];
        if (slot)
            return Refuse(QStringLiteral("%1 and %2 are both shard %3")
                              .arg(Name(slot->path), Name(s.path), ShareText(s.id.shard)));
        slot = &s;
    }
    QStringList missing;
    for (int k = 0; k < count; ++k) {
        if (!byIndex.at(k))
            missing << ShareText(RunShard{k, count});
    }
    if (!missing.isEmpty())
        return Refuse(
            (missing.size() == 1 ? QStringLiteral("shard %1 is missing") : QStringLiteral("shards %1 are missing"))
                .arg(missing.join(QStringLiteral(", "))));
    QList<Shard> ordered;
    for (const Shard* s : std::as_const(byIndex)) {
        const RowRange range = ShardRowRange(s->id.listRows, s->id.shard);
        if (range.first != s->id.rows.first || range.count != s->id.rows.count)
            return Refuse(Name(s->path)
                          + QStringLiteral(": its rows are not those of shard %1").arg(ShareText(s->id.shard)));
        ordered.append(*s);
    }
    shards = std::move(ordered);
    return MergeResult{MergeStatus::Merged, {}, 0, 0};
}

class ShardReader final
{
public:
    explicit ShardReader(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd >= 0)
            ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~ShardReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ShardReader(const ShardReader&) = delete;
    ShardReader& operator=(const ShardReader&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    /// Up to `size` bytes; 0 at the end, -1 on an error (errno).
    qsizetype read(char* data, qsizetype size)
    {
        qsizetype done = 0;
        while (done < size) {
            const ssize_t n = ::read(m_fd, data + done, size_t(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += n;
        }
        return done;
    }

private:
    int m_fd;
};

// Hashes the blocks on a thread of its own while the copying thread counts their lines, writes them
// and reads the next ones: the SHA-256 costs more processor time than the copy itself, so done in
// line it would more than double the merge. The checker may fall a few blocks behind, so that neither thread waits
// for the other at every block (on a busy machine each such wait costs a turn of the scheduler).
class BlockChecker final
{
public:
    BlockChecker()
        : m_thread([this] { work(); })
    {}
    ~BlockChecker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    BlockChecker(const BlockChecker&) = delete;
    BlockChecker& operator=(const BlockChecker&) = delete;

    /// Feeds the block to `hash`, in the order posted. The block must stay as it is
    /// until waitUntilPending() says that it has been checked.
    void post(Sha256& hash, const char* data, qsizetype size)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{&hash, data, size});
        m_changed.notify_all();
    }

    /// Returns when no more than `count` of the blocks posted are still unchecked.
    void waitUntilPending(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_jobs.size() <= count; });
    }

private:
    struct Job
    {
        Sha256* hash;
        const char* data;
        qsizetype size;
    };

    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            const Job job = m_jobs.front(); // stays queued, and so pending, until it is done
            lock.unlock();
            job.hash->addData(QByteArrayView(job.data, job.size));
            lock.lock();
            m_jobs.pop_front();
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts once the rest is made
};

} // namespace

namespace {

// The output must be none of the shards' files, and replaced only when the user said so.
MergeResult CheckOutput(const QString& outputPath, const QList<Shard>& shards, bool replaceExisting)
{
    const QFileInfo output(outputPath);
    const auto same = [&output](const QString& path) {
        return IsSameFile(output.filePath(), path) || output.absoluteFilePath() == QFileInfo(path).absoluteFilePath();
    };
    for (const Shard& s : shards) {
        if (same(s.path))
            return Refuse(Name(outputPath) + QStringLiteral(": is the shard file itself"));
        if (same(ShardIdentityPath(s.path)))
            return Refuse(Name(outputPath)
                          + QStringLiteral(": is the identity file of shard %1").arg(ShareText(s.id.shard)));
    }
    if ((output.exists() || output.isSymLink()) && !replaceExisting)
        return Refuse(Name(outputPath) + QStringLiteral(" exists; --force replaces it"));
    MergeResult fine;
    fine.status = MergeStatus::Merged;
    return fine;
}

// Blocks in turn: one is read while the ones before it are written and checked.
constexpr size_t kBlocks = 4;

// Appends the shard's rows (after its header) to `out`, checking its bytes as they are copied: the
// file is read once, however large. Counts into `merged`; a status other than Merged ends the merge.
MergeResult CopyShard(const Shard& s, const QByteArray& header, QSaveFile& out, std::vector<QByteArray>& blocks,
                      BlockChecker& checker, MergeResult& merged)
{
    Sha256 hash;
    ResultLineCounter counter; // each line counted as the resume of a run counts it: it ends at CR LF
    ShardReader in(s.path);
    if (!in.isOpen())
        return Fail(Name(s.path) + u": " + QString::fromLocal8Bit(std::strerror(errno)));
    char* const first = blocks[0].data();
    if (in.read(first, header.size()) != header.size()
        || std::memcmp(first, header.constData(), size_t(header.size())) != 0)
        return Refuse(Name(s.path) + QStringLiteral(": its header line is not the one this run writes"));
    hash.addData(QByteArrayView(first, header.size()));
    for (size_t k = 0;; k = (k + 1) % kBlocks) {
        // This block's last contents have been checked once at most kBlocks - 1 others wait.
        checker.waitUntilPending(kBlocks - 1);
        char* const block = blocks[k].data();
        const qsizetype n = in.read(block, kBlockSize);
        if (n < 0) {
            const int error = errno;
            checker.waitUntilPending(0);
            return Fail(Name(s.path) + u": " + QString::fromLocal8Bit(std::strerror(error)));
        }
        if (n == 0)
            break;
        checker.post(hash, block, n);
        // The lines are counted here, a small share of the work beside the hash.
        counter.feed(block, n);
        if (counter.sawBareLf()) {
            checker.waitUntilPending(0);
            return Refuse(Name(s.path) + QStringLiteral(": a line does not end in CR LF"));
        }
        if (out.write(block, n) != n) {
            checker.waitUntilPending(0);
            return Fail(Name(out.fileName()) + u": " + out.errorString());
        }
        merged.bytes += n;
    }
    checker.waitUntilPending(0);
    const QByteArray sha256 = hash.hexResult();
    if (sha256.isEmpty())
        return Fail(Name(s.path) + QStringLiteral(": its SHA-256 could not be computed"));
    if (sha256 != s.id.resultSha256)
        return Refuse(Name(s.path)
                      + QStringLiteral(": shard %1 has changed since its run completed "
                                       "(its SHA-256 is not the one recorded then)")
                            .arg(ShareText(s.id.shard)));
    const qint64 lines = counter.completeLines();
    if (!counter.atLineEnd() || lines != s.id.rows.count)
        return Refuse(Name(s.path)
                      + QStringLiteral(": holds %1 complete rows, shard %2 has %3")
                            .arg(lines)
                            .arg(ShareText(s.id.shard))
                            .arg(s.id.rows.count));
    merged.rows += lines;
    MergeResult fine;
    fine.status = MergeStatus::Merged;
    return fine;
}

} // namespace

MergeResult MergeShardFiles(const QString& outputPath, const QStringList& shardPaths, bool replaceExisting)
{
    if (shardPaths.isEmpty())
        return Refuse(QStringLiteral("no shard files given"));
    QList<Shard> shards;
    if (MergeResult r = ReadShards(shardPaths, shards); r.status != MergeStatus::Merged)
        return r;
    if (MergeResult r = OrderShards(shards); r.status != MergeStatus::Merged)
        return r;
    if (MergeResult r = CheckOutput(outputPath, shards, replaceExisting); r.status != MergeStatus::Merged)
        return r;

    // Written beside the output under another name and renamed over it only when complete and on the
    // disk: a refusal or a failure half-way leaves no output, and never a part of one.
    QSaveFile out(outputPath);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return Refuse(Name(outputPath) + QStringLiteral(": cannot be created: ") + out.errorString());

    const ShardIdentity& run = shards.constFirst().id;
    const QByteArray header = FormatResultLine(ResultHeaderFields(run.columns.keyColumn >= 0));
    MergeResult merged;
    if (out.write(header) != header.size())
        return Fail(Name(outputPath) + u": " + out.errorString());
    merged.bytes = header.size();

    std::vector<QByteArray> blocks;
    for (size_t k = 0; k < kBlocks; ++k)
        blocks.emplace_back(kBlockSize, Qt::Uninitialized);
    BlockChecker checker;
    for (const Shard& s : std::as_const(shards)) {
        if (MergeResult r = CopyShard(s, header, out, blocks, checker, merged); r.status != MergeStatus::Merged) {
            out.cancelWriting();
            return r;
        }
    }
    if (!out.commit())
        return Fail(Name(outputPath) + u": " + out.errorString());
    merged.status = MergeStatus::Merged;
    return merged;
}

} // namespace ordela
