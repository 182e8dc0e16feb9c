// SPDX-License-Identifier: MIT
#include "run/ResultWriter.h"

#include "text/Cp932.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ordela {

namespace {

QString ErrnoText(int error)
{
    // The text for an errno value, converted from the local 8-bit encoding so messages in the
    // user's language read correctly.
    return QString::fromLocal8Bit(std::strerror(error));
}

// The new name must survive a power cut too, not only the data behind it.
void SyncFolderOf(const QString& path)
{
    // absolutePath() gives the folder even for a relative name. The folder is opened only to sync
    // its entry list; if it cannot be opened, the sync is skipped without an error.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QString ResultFilePath(const QString& chosen)
{
    // The extension as the user's file dialog sees it: from the last "." of the file's name on.
    const QString name = QFileInfo(chosen).fileName();
    // Only the file's own name is searched, so a dot in a folder name does not count. "dir.v2/out"
    // has no dot in "out" and gives "dir.v2/out.csv"; "data.CSV" slices ".CSV", which matches
    // case-insensitively, and is returned unchanged.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0 && name.sliced(dot).compare(u".csv", Qt::CaseInsensitive) == 0)
        return chosen;
    return chosen + QStringLiteral(".csv");
}

bool IsSameFile(const QString& a, const QString& b)
{
    struct stat first
    {};
    struct stat second
    {};
    // Two names are one file when their device and inode numbers match. stat() follows symbolic
    // links, and the && chain gives false as soon as either name cannot be reached.
    return ::stat(QFile::encodeName(a).constData(), &first) == 0
        && ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

QStringList ResultHeaderFields(bool withKey)
{
    QStringList fields;
    if (withKey)
        fields.append(QStringLiteral("キーNo."));
    fields << QStringLiteral("会社名") << QStringLiteral("住所") << QStringLiteral("電話番号")
           << QStringLiteral("取得元URL");
    return fields;
}

QByteArray FormatResultLine(const QStringList& fields)
{
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += u',';
        line += u'"';
        const qsizetype start = line.size();
        line += fields.at(i);
        // Only the characters of the field just appended are scanned, starting at `start`, so the
        // separators and quotes already in `line` are left alone. {"a\nb", "c"} gives "a b" and
        // "c", each in quotes, joined by a comma and followed by CR LF.
        for (qsizetype c = start; c < line.size(); ++c) {
            if (line.at(c) == u'\r' || line.at(c) == u'\n')
                line[c] = u' ';
        }
        line += u'"';
    }
    QByteArray bytes = EncodeCp932(line);
    bytes += "\r\n";
    return bytes;
}

void ResultLineCounter::feed(const char* data, qsizetype size)
{
    const char* const end = data + size;
    // memchr finds each LF, and the loop's ++at moves past it. For an LF that is the first byte of
    // a block, the byte before it is m_last, the last byte of the previous block. So a block
    // ending in CR followed by one starting with LF still counts as one line.
    for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)))); ++at) {
        const char before = at > data ? at[-1] : m_last;
        if (before == '\r') {
            ++m_lines;
            // m_fed holds the bytes of earlier blocks, so completeBytes counts from the first byte
            // ever fed. For an earlier block of 10 bytes and an LF at index 2, it becomes 13.
            m_completeBytes = m_fed + (at - data) + 1;
        } else {
            m_bareLf = true;
        }
    }
    // An empty block leaves m_last as it was, so a CR from earlier is still seen.
    if (size > 0)
        m_last = end[-1];
    m_fed += size;
}

bool ResultFileHoldsNoRows(const QString& path, const QByteArray& header)
{
    QFile file(path);
    // A file larger than the header must hold something after it. A file no larger is read whole
    // and passes when it is the empty text, a beginning of the header, or the header exactly.
    if (!file.open(QIODevice::ReadOnly) || file.size() > header.size())
        return false;
    const QByteArray bytes = file.readAll();
    return file.error() == QFileDevice::NoError && header.startsWith(bytes);
}

ResultFileScan ScanResultFile(const QString& path, const QByteArray& header)
{
    ResultFileScan scan;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        scan.errorString = QDir::toNativeSeparators(path) + u": " + file.errorString();
        return scan;
    }
    const QByteArray head = file.read(header.size());
    // This test must come before `head != header`; otherwise an empty file or a header cut short
    // would be rejected as not matching.
    if (head.size() < header.size() && header.startsWith(head) && file.atEnd()
        && file.error() == QFileDevice::NoError) {
        scan.ok = true;
        scan.startAfresh = true;
        return scan;
    }
    if (head != header) {
        scan.errorString = QDir::toNativeSeparators(path)
            + QStringLiteral(": 見出し行がこの実行で書く見出し行と一致しないため、続きから実行できません。");
        return scan;
    }
    scan.keepBytes = header.size();
    // Streamed: a result file of a million lines needs no more memory than one block.
    ResultLineCounter counter;
    QByteArray block;
    // The counter sees only the bytes after the header, which is why the header's size is added
    // back below. With a 40-byte header and "a\r\nb" after it, keepBytes is 43 and the cut-off "b"
    // lies beyond it.
    while (!(block = file.read(1 << 16)).isEmpty())
        counter.feed(block.constData(), block.size());
    if (counter.sawBareLf()) {
        scan.errorString = QDir::toNativeSeparators(path)
            + QStringLiteral(": 改行コードが CR LF ではない行があるため、続きから実行できません。");
        return scan;
    }
    scan.completeLines = int(counter.completeLines());
    scan.keepBytes = header.size() + counter.completeBytes();
    // An empty read ends the loop both at the end of the file and on an error, so the error is
    // checked afterwards.
    if (file.error() != QFileDevice::NoError) {
        scan.errorString = QDir::toNativeSeparators(path) + u": " + file.errorString();
        return scan;
    }
    scan.ok = true;
    return scan;
}

ResultWriter::~ResultWriter()
{
    close();
}

bool ResultWriter::fail(const QString& what, int error)
{
    QString cause = error ? ErrnoText(error) : QString();
    if (error == ENOSPC || error == EDQUOT)
        cause = QStringLiteral("ディスクの空き容量がありません: ") + cause;
    // The message reads "path: what (cause)". The parentheses are left out when `error` is 0, and
    // a full disk or exhausted quota adds its own prefix to the cause.
    m_error = QDir::toNativeSeparators(m_path) + u": " + what + (cause.isEmpty() ? QString() : u" (" + cause + u')');
    return false;
}

bool ResultWriter::create(const QString& path)
{
    // Closing first means a reused writer does not keep its previous descriptor. Clearing m_error
    // keeps an old message from being reported.
    close();
    m_path = path;
    m_error.clear();
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return fail(QStringLiteral("ファイルを作成できません"), errno);
    // The file's new directory entry is synced as well, so the file itself survives a power cut.
    SyncFolderOf(path);
    return true;
}

bool ResultWriter::openForAppend(const QString& path, qint64 keepBytes)
{
    close();
    m_path = path;
    m_error.clear();
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0)
        return fail(QStringLiteral("ファイルを開けません"), errno);
    // The cut drops a last line left without its CR LF. The seek moves to the end, because the
    // file is opened without O_APPEND and would otherwise be written from offset 0. fdatasync
    // stores the cut before any new line follows it. errno is saved before close(), which may
    // change it.
    if (::ftruncate(m_fd, keepBytes) != 0 || ::lseek(m_fd, 0, SEEK_END) < 0 || ::fdatasync(m_fd) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        return fail(QStringLiteral("ファイルに書き込めません"), error);
    }
    return true;
}

bool ResultWriter::writeAll(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may store fewer bytes than asked, so the loop goes on from where it stopped.
        // EINTR retries without moving forward.
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("ファイルに書き込めません"), errno);
        }
        data += written;
        left -= written;
    }
    return true;
}

bool ResultWriter::writeLine(const QStringList& fields)
{
    if (m_fd < 0)
        return fail(QStringLiteral("ファイルが開いていません"), 0);
    // Where the line starts: a line that cannot be stored whole is cut off again, so that the file
    // ends at its last complete line whatever happens next.
    const off_t lineStart = ::lseek(m_fd, 0, SEEK_CUR);
    const auto cutBack = [this, lineStart] {
        // After the cut, the offset is moved back to where the line started; otherwise the next
        // write would begin past the file's new end. fail() has already set the message, so
        // callers can simply return cutBack().
        if (lineStart >= 0 && ::ftruncate(m_fd, lineStart) == 0) {
            ::lseek(m_fd, lineStart, SEEK_SET);
            ::fdatasync(m_fd);
        }
        return false;
    };
    if (!writeAll(FormatResultLine(fields)))
        return cutBack();
    if (::fdatasync(m_fd) != 0) {
        fail(QStringLiteral("ファイルをディスクに保存できません"), errno);
        return cutBack();
    }
    // Lines written into a file that no longer has a name would be lost when it is closed.
    struct stat info
    {};
    // st_nlink is 0 once every name of the open file has been removed.
    if (::fstat(m_fd, &info) == 0 && info.st_nlink == 0)
        return fail(QStringLiteral("ファイルが削除されました"), 0);
    return true;
}

bool ResultWriter::close()
{
    if (m_fd < 0)
        return true;
    const int fd = m_fd;
    // m_fd is cleared before close(), so a failing close is not tried again and the destructor's
    // close() returns true. EINTR is not reported as a failure.
    m_fd = -1;
    // Every line was synced when it was written; a failing close still means the medium is in trouble.
    if (::close(fd) != 0 && errno != EINTR)
        return fail(QStringLiteral("ファイルを閉じられません"), errno);
    return true;
}

} // namespace ordela
