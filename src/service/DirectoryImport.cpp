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
    explicit Utf8MarkedFile(QFile& file)
        : m_file(file)
    {}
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

// How the import reads a file's text, decided before anything is stored.
struct ImportEncoding
{
    bool utf8 = false;    // lines holding U+FFFD are broken UTF-8 and refused
    bool addMark = false; // UTF-8 without a byte-order mark: read through Utf8MarkedFile
    QString errorString;  // not empty: the file is refused
};

// A file without a byte-order mark is code page 932 for the list reader, as for the program's own
// lists. A table written by a script is far more often UTF-8 without a mark, and reading it as 932
// would store mojibake without a word. So the whole file is read once first: valid UTF-8 with
// non-ASCII in it is UTF-8 (whatever its first part looks like); anything else must read cleanly
// as code page 932, or it is refused. Leaves the file at its start.
ImportEncoding DetectImportEncoding(QFile& file, const QString& path)
{
    ImportEncoding encoding;
    qsizetype bomLength = 0;
    const ListEncoding marked = DetectListEncoding(file.peek(4), &bomLength);
    if (bomLength > 0) {
        encoding.utf8 = marked == ListEncoding::Utf8;
        return encoding;
    }
    const TextScan scan = ScanText(file);
    if (!scan.readError.isEmpty()) {
        encoding.errorString = QStringLiteral("%1: reading failed: %2; nothing was imported").arg(path, scan.readError);
    } else if (!file.seek(0)) {
        encoding.errorString
            = QStringLiteral("%1: cannot read it again: %2; nothing was imported").arg(path, file.errorString());
    } else if (scan.nonAscii && scan.firstBadUtf8Line == 0) {
        encoding.utf8 = true;
        encoding.addMark = true;
    } else if (scan.firstUnclearCp932Line > 0) {
        encoding.errorString
            = QStringLiteral("%1: line %2 holds the bytes %3, which are no character of code page 932, "
                             "and line %4 is not valid UTF-8: the file is in neither encoding; "
                             "nothing was imported")
                  .arg(path)
                  .arg(scan.firstUnclearCp932Line)
                  .arg(QString::fromLatin1(scan.unclearCp932Bytes.toHex(' ').toUpper()))
                  .arg(scan.firstBadUtf8Line);
    }
    return encoding;
}

// The list reader with the faults an import must not forgive: a line cut for its length, a NUL
// (a binary file) and, in a UTF-8 file, a byte sequence that is not UTF-8.
class ImportLineReader final
{
public:
    ImportLineReader(QIODevice* device, bool utf8, const std::function<void(qint64)>& progress)
        : m_utf8(utf8)
        , m_progress(progress)
    {
        m_reader.open(device);
    }

    /// The next line. False at the end of the file, or on a fault that errorString() describes.
    bool next(QString& line)
    {
        if (!m_reader.nextLine(line)) {
            if (m_reader.hasError())
                m_errorString = QStringLiteral("reading failed: %1").arg(m_reader.errorString());
            return false;
        }
        const qint64 number = lineNumber();
        if (m_reader.lastLineTruncated())
            m_errorString = QStringLiteral("line %1 is too long").arg(number);
        else if (line.contains(QChar(0)))
            m_errorString = QStringLiteral("line %1 holds a NUL character: this is not a CSV text file").arg(number);
        else if (m_utf8 && line.contains(QChar::ReplacementCharacter))
            m_errorString = QStringLiteral("line %1 is not valid UTF-8").arg(number);
        if (!m_errorString.isEmpty())
            return false;
        if (m_progress && number % 100000 == 0)
            m_progress(number);
        return true;
    }

    /// The next line that is not empty, split into its fields.
    bool nextFields(QStringList& fields)
    {
        QString line;
        do {
            if (!next(line))
                return false;
        } while (line.isEmpty());
        if (!ImportLineQuotesClosed(line)) {
            m_errorString = QStringLiteral("line %1 has a quoted field that is not closed properly").arg(lineNumber());
            return false;
        }
        fields = SplitListLine(line);
        return true;
    }

    qint64 lineNumber() const { return m_reader.lineCount(); }
    bool hasError() const { return !m_errorString.isEmpty(); }
    QString errorString() const { return m_errorString; }

private:
    ListLineReader m_reader;
    bool m_utf8;
    std::function<void(qint64)> m_progress;
    QString m_errorString;
};

DirectoryEntry EntryOf(const QStringList& fields, const ImportColumns& columns)
{
    DirectoryEntry entry;
    entry.company = TrimControl(fields.at(columns.company));
    entry.address = TrimControl(fields.at(columns.address));
    entry.phone = TrimControl(fields.at(columns.phone));
    entry.sourceUrl = columns.url >= 0 ? TrimControl(fields.at(columns.url)) : QString();
    return entry;
}

// No company or address, or a number the program would refuse in an answer.
bool IsUsable(const DirectoryEntry& entry)
{
    return !entry.company.isEmpty() && !entry.address.isEmpty() && !NormalizeCompanyName(entry.company).isEmpty()
        && entry.phone.size() <= kMaxPhone && !entry.phone.contains(u',') && entry.company.size() <= kMaxTextField
        && entry.address.size() <= kMaxTextField && entry.sourceUrl.size() <= kMaxUrlField;
}

// Stores the rows after the header. False, with `errorString`, on the first fault.
bool ImportRows(ImportLineReader& lines, const ImportColumns& columns, DirectoryStore& store, qint64 addedAtMs,
                ImportSummary& summary, QString& errorString)
{
    QStringList fields;
    while (lines.nextFields(fields)) {
        const qint64 lineNumber = lines.lineNumber();
        // The program's result file in debug mode has one more field than its header names.
        if (fields.size() != columns.count && fields.size() != columns.count + 1) {
            errorString = QStringLiteral("line %1 has %2 fields, the header has %3")
                              .arg(lineNumber)
                              .arg(fields.size())
                              .arg(columns.count);
            return false;
        }
        const DirectoryEntry entry = EntryOf(fields, columns);
        if (entry.phone.isEmpty()) {
            ++summary.skippedNoPhone;
            continue;
        }
        if (!IsUsable(entry)) {
            ++summary.skippedUnusable;
            continue;
        }
        switch (store.upsert(entry, addedAtMs)) {
        case UpsertOutcome::Added:
            ++summary.added;
            break;
        case UpsertOutcome::Updated:
            ++summary.updated;
            break;
        case UpsertOutcome::Unchanged:
            ++summary.unchanged;
            break;
        case UpsertOutcome::Failed:
            errorString = QStringLiteral("line %1: %2").arg(lineNumber).arg(store.errorString());
            return false;
        }
    }
    errorString = lines.errorString();
    return !lines.hasError();
}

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
    const ImportEncoding encoding = DetectImportEncoding(file, path);
    if (!encoding.errorString.isEmpty()) {
        result.errorString = encoding.errorString;
        return result;
    }
    Utf8MarkedFile utf8File(file);
    if (encoding.addMark)
        utf8File.open(QIODevice::ReadOnly);
    ImportLineReader lines(encoding.addMark ? static_cast<QIODevice*>(&utf8File) : &file, encoding.utf8, progress);

    if (!store.beginImport()) {
        result.errorString = store.errorString();
        store.rollbackImport();
        return result;
    }
    auto fail = [&](const QString& message) {
        store.rollbackImport();
        result.errorString = QStringLiteral("%1: %2; nothing was imported").arg(path, message);
        return result;
    };
    QStringList names;
    if (!lines.nextFields(names))
        return fail(lines.hasError() ? lines.errorString()
                                     : QStringLiteral("the file is empty; expected a header line"));
    ImportColumns columns;
    QString errorString;
    if (!ReadImportHeader(names, columns, errorString))
        return fail(errorString);
    if (!ImportRows(lines, columns, store, addedAtMs, result.summary, errorString)) {
        result.summary = ImportSummary{};
        return fail(errorString);
    }
    if (!store.commitImport()) {
        result.errorString = QStringLiteral("%1: %2; nothing was imported").arg(path, store.errorString());
        result.summary = ImportSummary{};
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace ordela
