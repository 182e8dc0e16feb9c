// SPDX-License-Identifier: MIT
// Reading company list files: line by line in bounded memory, whole for a run, the first lines for
// the preview.
#pragma once

#include "list/ListFormat.h"
#include "list/ListTextDecoder.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ordela {

/// Bytes read from the file at a time.
inline constexpr qsizetype kListChunkSize = 64 * 1024;

/// The most UTF-16 code units kept of one line. A longer line keeps its first kMaxListLineLength
/// units; the rest up to its line break is read and dropped, so a file of one huge line cannot
/// exhaust memory. No real company list comes near this.
inline constexpr qsizetype kMaxListLineLength = 1024 * 1024;

/// Reads a list file line by line: detects the encoding from the byte-order mark, decodes in chunks
/// and splits lines by the list format's rules. Memory stays within a chunk plus the longest kept
/// line, whatever the size of the file.
///
///     ListLineReader reader;
///     if (!reader.open(path)) { report(reader.errorString()); return; }
///     for (QString line; reader.nextLine(line);) { ... }
///     if (reader.hasError()) report(reader.errorString());
class ListLineReader final
{
public:
    explicit ListLineReader(qsizetype chunkSize = kListChunkSize, qsizetype maxLineLength = kMaxListLineLength);
    ~ListLineReader();
    ListLineReader(const ListLineReader&) = delete;
    ListLineReader& operator=(const ListLineReader&) = delete;

    /// Opens the file for reading. False, with errorString(), when it cannot be opened
    /// (missing, a folder, no permission).
    bool open(const QString& path);

    /// Reads from a device that is already open for reading (an upload in memory, a test buffer).
    /// The device is not owned and must outlive the reader's use.
    bool open(QIODevice* device);

    /// The next line, without its line break. False at the end of the file or on a read error;
    /// hasError() tells which.
    bool nextLine(QString& line);

    /// Whether nextLine() would return another line; reads at most the next chunk to find out,
    /// never a whole line. False on a read error.
    bool hasMoreLines();

    /// Known after the first nextLine() or hasMoreLines() call.
    ListEncoding encoding() const { return m_encoding; }

    bool hasError() const { return !m_errorString.isEmpty(); }
    QString errorString() const { return m_errorString; }

    /// The last line returned was longer than the kept maximum and has been cut.
    bool lastLineTruncated() const { return m_lastTruncated; }

    /// Lines returned so far.
    qint64 lineCount() const { return m_lineCount; }

private:
    bool fill();
    QString source() const;
    void appendToLine(QStringView segment);
    bool takeLine(QString& line);

    qsizetype m_chunkSize;
    qsizetype m_maxLineLength;
    std::unique_ptr<QFile> m_file;
    QIODevice* m_device = nullptr;
    QString m_path;
    QString m_errorString;
    ListEncoding m_encoding = ListEncoding::Cp932;
    std::optional<ListTextDecoder> m_decoder;
    QByteArray m_raw;
    QByteArray m_head; // the first bytes, until there are enough to look for a byte-order mark
    QString m_text;    // decoded text not yet taken into lines
    qsizetype m_pos = 0;
    QString m_line; // the line being assembled
    bool m_lineStarted = false;
    bool m_lineTruncated = false;
    bool m_lastTruncated = false;
    bool m_skipLf = false; // the last line ended at a CR; an LF right after it belongs to that break
    bool m_atEnd = false;
    qint64 m_lineCount = 0;
};

struct ListReadResult
{
    QStringList lines;
    QString errorString; // empty when ok
    bool ok = false;
    qint64 overlongLine = 0; // the number (from 1) of a line longer than kMaxListLineLength; 0: none
};

/// The whole file as lines, for a run. Not ok, with a message naming the file, when the file
/// cannot be opened or read, or a line is longer than kMaxListLineLength (its fields could not be
/// read whole; the message gives its number); an empty file is ok and has no lines.
ListReadResult ReadListFile(const QString& path);

struct ListPreview
{
    QStringList lines;      // the first lines of the file, at most the number asked for
    bool moreLines = false; // the file has lines after these
    QString errorString;    // empty when ok
    bool ok = false;
    qint64 overlongLine = 0; // as in ListReadResult: a line among these is too long
};

/// Why a file that starts with `head` (its first bytes, 4096 are enough) is no list at all, in
/// Japanese: an Excel workbook or another binary file would split into fields of garbage. Empty for
/// a file that may be a list.
QString UnusableListReason(QByteArrayView head);

/// The window's message for a list with a line longer than kMaxListLineLength, in Japanese.
QString OverlongListLineText(qint64 lineNumber);

/// The first `maxLines` lines of a list file, reading only as far as needed: the preview of a 1 GB
/// list costs what the preview of a small one does. The same line rules as ReadListFile apply, so
/// the preview splits a line into the same fields as the run will, and refuses an overlong line.
ListPreview ReadListPreview(const QString& path, int maxLines = 10);

} // namespace ordela
