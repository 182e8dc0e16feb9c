// SPDX-License-Identifier: MIT
#include "service/DirectoryImport.h"

#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "service/DirectoryStore.h"
#include "text/Cp932.h"
#include "text/Normalize.h"
#include "text/Unicommon.h"

#include <QFile>
#include <QStringDecoder>

#include <optional>

namespace ordela {
namespace {

constexpr qsizetype kMaxTextField = 1000;
constexpr qsizetype kMaxUrlField = 4096;
// The program refuses a longer telephone field in an answer, so such an entry could never help.
constexpr qsizetype kMaxPhone = 19;

QString Normalised(const QString& name)
{
    return TrimControl(name).toCaseFolded();
}

// What one pass over a whole file without a byte-order mark tells about its text. Lines are cut as
// the list reader cuts them (CR, LF or CR LF); neither encoding has a line break byte inside a
// character, so each line can be judged on its own.
struct TextScan
{
    bool nonAscii = false;
    qint64 firstBadUtf8Line = 0; // 0: none
    qint64 firstUnclearCp932Line = 0;
    QByteArray unclearCp932Bytes; // the first bytes that code page 932 does not read as text
    QString readError;
};

TextScan ScanText(QFile& file)
{
    // A line longer than this is refused by the import pass anyway; only its start is judged.
    constexpr qsizetype kMaxJudged = 4 * 1024 * 1024;
    TextScan scan;
    QByteArray line;
    qint64 lineNumber = 0;
    bool skipLf = false;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    auto judge = [&] {
        ++lineNumber;
        bool ascii = true;
        for (char c : std::as_const(line)) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (!ascii) {
            scan.nonAscii = true;
            if (scan.firstBadUtf8Line == 0) {
                const QString text = utf8.decode(line); // decode() is lazy: the check runs here
                Q_UNUSED(text);
                if (utf8.hasError()) {
                    scan.firstBadUtf8Line = lineNumber;
                    utf8.resetState();
                }
            }
            qsizetype length = 0;
            const qsizetype at = scan.firstUnclearCp932Line == 0 ? FindUnclearCp932(line, &length) : -1;
            if (at >= 0) {
                scan.firstUnclearCp932Line = lineNumber;
                scan.unclearCp932Bytes = line.mid(at, length);
            }
        }
        line.clear();
    };
    auto append = [&](QByteArrayView piece) {
        line += piece.first(std::min(piece.size(), std::max<qsizetype>(0, kMaxJudged - line.size())));
    };
    for (;;) {
        const QByteArray chunk = file.read(kListChunkSize);
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                scan.readError = file.errorString();
            break;
        }
        qsizetype from = 0;
        for (qsizetype i = 0; i < chunk.size(); ++i) {
            const char c = chunk[i];
            if (c != '\r' && c != '\n')
                continue;
            const bool lfOfCrLf = c == '\n' && skipLf && i == from;
            append(QByteArrayView(chunk).sliced(from, i - from));
            from = i + 1;
            skipLf = c == '\r';
            if (!lfOfCrLf)
                judge();
        }
        if (from < chunk.size()) {
            skipLf = false;
            append(QByteArrayView(chunk).sliced(from));
        }
        // Both readings already fail: the rest cannot change the verdict.
        if (scan.firstBadUtf8Line > 0 && scan.firstUnclearCp932Line > 0)
            return scan;
    }
    if (!line.isEmpty())
        judge();
    return scan;
}

// The file with a UTF-8 byte-order mark in front, for a file that is UTF-8 without one: the list
// reader takes a file without a mark as code page 932.
class Utf8MarkedFile final : public QIODevice
{
public:
    explicit Utf8MarkedFile(QFile& file) : m_file(file) {}
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (m_markSent < 3 && done < maxSize)
            data[done++] = "\xEF\xBB\xBF"[m_markSent++];
        if (done == maxSize)
            return done;
        const qint64 n = m_file.read(data + done, maxSize - done);
        if (n < 0)
            return done > 0 ? done : -1;
        return done + n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile& m_file;
    int m_markSent = 0;
};

} // namespace

bool ReadImportHeader(const QStringList& names, ImportColumns& columns, QString& errorString)
{
    columns = ImportColumns{};
    columns.count = int(names.size());
    for (int i = 0; i < names.size(); ++i) {
        const QString name = Normalised(names.at(i));
        int* slot = nullptr;
        if (name == u"会社名" || name == u"company")
            slot = &columns.company;
        else if (name == u"住所" || name == u"address")
            slot = &columns.address;
        else if (name == u"電話番号" || name == u"phone")
            slot = &columns.phone;
        else if (name == u"取得元url" || name == u"url")
            slot = &columns.url;
        if (!slot)
            continue; // キーNo., an unnamed debug column, or a column of the user's own
        if (*slot >= 0) {
            errorString = QStringLiteral("the header names the column \"%1\" twice").arg(TrimControl(names.at(i)));
            return false;
        }
        *slot = i;
    }
    QStringList missing;
    if (columns.company < 0)
        missing << QStringLiteral("会社名 (company)");
    if (columns.address < 0)
        missing << QStringLiteral("住所 (address)");
    if (columns.phone < 0)
        missing << QStringLiteral("電話番号 (phone)");
    if (!missing.isEmpty()) {
        errorString = QStringLiteral("the header line has no column %1; expected 会社名,住所,電話番号,取得元URL "
                                     "or company,address,phone,url")
                          .arg(missing.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

bool ImportLineQuotesClosed(QStringView line)
{
    qsizetype i = 0;
    const qsizetype n = line.size();
    if (n == 0)
        return true;
    for (;;) {
        if (i < n && line[i] == u'"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return false; // no closing quote
                if (line[i] == u'"') {
                    if (i + 1 < n && line[i + 1] == u'"') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            if (i == n)
                return true;
            if (line[i] != u',')
                return false; // text after the closing quote
            ++i;
        } else {
            while (i < n && line[i] != u',')
                ++i;
            if (i == n)
                return true;
            ++i;
        }
        if (i == n)
            return true; // a trailing comma: an empty last field
    }
}

ImportResult ImportDirectoryFile(const QString& path, DirectoryStore& store, qint64 addedAtMs,
                                 const std::function<void(qint64)>& progress)
{
    ImportResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.errorString = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return result;
    }
    // A file without a byte-order mark is code page 932 for the list reader, as for the program's
    // own lists. A table written by a script is far more often UTF-8 without a mark, and reading it
    // as 932 would store mojibake without a word. So the whole file is read once first: valid
    // UTF-8 with non-ASCII in it is UTF-8 (whatever its first part looks like); anything else must
    // read cleanly as code page 932, or it is refused before anything is stored.
    qsizetype bomLength = 0;
    const ListEncoding marked = DetectListEncoding(file.peek(4), &bomLength);
    Utf8MarkedFile utf8File(file);
    ListLineReader reader;
    if (bomLength == 0) {
        const TextScan scan = ScanText(file);
        if (!scan.readError.isEmpty()) {
            result.errorString = QStringLiteral("%1: reading failed: %2; nothing was imported").arg(path, scan.readError);
            return result;
        }
        if (!file.seek(0)) {
            result.errorString = QStringLiteral("%1: cannot read it again: %2; nothing was imported").arg(path, file.errorString());
            return result;
        }
        if (scan.nonAscii && scan.firstBadUtf8Line == 0) {
            utf8File.open(QIODevice::ReadOnly);
        } else if (scan.firstUnclearCp932Line > 0) {
            result.errorString = QStringLiteral("%1: line %2 holds the bytes %3, which are no character of code page 932, "
                                                "and line %4 is not valid UTF-8: the file is in neither encoding; "
                                                "nothing was imported")
                                     .arg(path).arg(scan.firstUnclearCp932Line)
                                     .arg(QString::fromLatin1(scan.unclearCp932Bytes.toHex(' ').toUpper()))
                                     .arg(scan.firstBadUtf8Line);
            return result;
        }
    }
    if (utf8File.isOpen())
        reader.open(&utf8File);
    else
        reader.open(&file);
    const bool utf8 = marked == ListEncoding::Utf8 || utf8File.isOpen();

    qint64 lineNumber = 0;
    // An empty optional: a line was read. An empty message: the end of the file.
    auto nextLine = [&](QString& text) -> std::optional<QString> {
        if (!reader.nextLine(text)) {
            if (reader.hasError())
                return QStringLiteral("reading failed: %1").arg(reader.errorString());
            return QString();
        }
        lineNumber = reader.lineCount();
        if (reader.lastLineTruncated())
            return QStringLiteral("line %1 is too long").arg(lineNumber);
        if (text.contains(QChar(0)))
            return QStringLiteral("line %1 holds a NUL character: this is not a CSV text file").arg(lineNumber);
        if (utf8 && text.contains(QChar::ReplacementCharacter))
            return QStringLiteral("line %1 is not valid UTF-8").arg(lineNumber);
        return std::nullopt;
    };

    auto fail = [&](const QString& message) {
        store.rollbackImport();
        result.ok = false;
        result.summary = ImportSummary{};
        result.errorString = QStringLiteral("%1: %2; nothing was imported").arg(path, message);
        return result;
    };

    if (!store.beginImport()) {
        result.errorString = store.errorString();
        store.rollbackImport();
        return result;
    }

    ImportColumns columns;
    bool haveHeader = false;
    for (;;) {
        QString line;
        const std::optional<QString> error = nextLine(line);
        if (error && !error->isEmpty())
            return fail(*error);
        if (error)
            break; // end of file
        if (progress && lineNumber % 100000 == 0)
            progress(lineNumber);
        if (line.isEmpty())
            continue;
        if (!ImportLineQuotesClosed(line))
            return fail(QStringLiteral("line %1 has a quoted field that is not closed properly").arg(lineNumber));
        const QStringList fields = SplitListLine(line);
        if (!haveHeader) {
            QString headerError;
            if (!ReadImportHeader(fields, columns, headerError))
                return fail(headerError);
            haveHeader = true;
            continue;
        }
        // The program's result file in debug mode has one more field than its header names.
        if (fields.size() != columns.count && fields.size() != columns.count + 1)
            return fail(QStringLiteral("line %1 has %2 fields, the header has %3")
                            .arg(lineNumber).arg(fields.size()).arg(columns.count));

        DirectoryEntry entry;
        entry.company = TrimControl(fields.at(columns.company));
        entry.address = TrimControl(fields.at(columns.address));
        entry.phone = TrimControl(fields.at(columns.phone));
        entry.sourceUrl = columns.url >= 0 ? TrimControl(fields.at(columns.url)) : QString();
        if (entry.phone.isEmpty()) {
            ++result.summary.skippedNoPhone;
            continue;
        }
        if (entry.company.isEmpty() || entry.address.isEmpty() || NormalizeCompanyName(entry.company).isEmpty()
            || entry.phone.size() > kMaxPhone || entry.phone.contains(u',')
            || entry.company.size() > kMaxTextField || entry.address.size() > kMaxTextField
            || entry.sourceUrl.size() > kMaxUrlField) {
            ++result.summary.skippedUnusable;
            continue;
        }
        switch (store.upsert(entry, addedAtMs)) {
        case UpsertOutcome::Added:
            ++result.summary.added;
            break;
        case UpsertOutcome::Updated:
            ++result.summary.updated;
            break;
        case UpsertOutcome::Unchanged:
            ++result.summary.unchanged;
            break;
        case UpsertOutcome::Failed:
            return fail(QStringLiteral("line %1: %2").arg(lineNumber).arg(store.errorString()));
        }
    }
    if (!haveHeader)
        return fail(QStringLiteral("the file is empty; expected a header line"));
    if (!store.commitImport()) {
        result.errorString = QStringLiteral("%1: %2; nothing was imported").arg(path, store.errorString());
        result.summary = ImportSummary{};
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace ordela
