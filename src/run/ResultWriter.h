// SPDX-License-Identifier: MIT
// The result file: code page 932, every field in double quotes, CR LF after every line. Each line is
// on the disk (written and synced) before writeLine() returns, so a crash, a kill or a power cut loses
// no line that the window already counted.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ordela {

/// The header fields: "キーNo." only with a key column, then "会社名", "住所", "電話番号", "取得元URL".
QStringList ResultHeaderFields(bool withKey);

/// One line as it goes into the file: each field quoted as it is, joined with commas, CR LF at the end,
/// in code page 932 ("?" for what it cannot show). Nothing inside a field is escaped, with one
/// exception: a CR or an LF is written as a space, so that every row is exactly one line and resume
/// and merge can count rows by their line ends. (Only the telephone and URL fields, which come from
/// pages and the directory service, can hold one; the list's fields are split at line breaks.)
QByteArray FormatResultLine(const QStringList& fields);

/// Counts the rows of a result file, fed block by block: a row ends at CR LF and at nothing else.
/// Resume and merge both count with it, so they agree on every file.
class ResultLineCounter final
{
public:
    void feed(const char* data, qsizetype size);

    qint64 completeLines() const { return m_lines; }
    /// Bytes up to the end of the last complete line, counted from the first byte fed.
    qint64 completeBytes() const { return m_completeBytes; }
    /// An LF without a CR before it: not a line this program wrote.
    bool sawBareLf() const { return m_bareLf; }
    /// The bytes fed end at the end of a complete line (or none were fed).
    bool atLineEnd() const { return m_completeBytes == m_fed; }

private:
    qint64 m_lines = 0;
    qint64 m_fed = 0;
    qint64 m_completeBytes = 0;
    char m_last = 0;
    bool m_bareLf = false;
};

/// The name a run writes for the name the user chose: ".csv" is added unless the file's name ends in
/// it, in any letter case ("out" and "out.txt" give "out.csv" and "out.txt.csv").
QString ResultFilePath(const QString& chosen);

/// The two names lead to one file on the disk (through links, relative paths and hard links).
/// False when either cannot be reached.
bool IsSameFile(const QString& a, const QString& b);

/// The file holds the header line at most, or only a beginning of it: what a run killed before its
/// first row leaves. False when it cannot be read.
bool ResultFileHoldsNoRows(const QString& path, const QByteArray& header);

/// What an interrupted run left in its result file.
struct ResultFileScan
{
    bool ok = false;
    QString errorString; // why the file cannot be continued
    /// The file is empty or a beginning of the header line (killed before the header was whole):
    /// there is nothing to keep, and the run starts the file afresh.
    bool startAfresh = false;
    int completeLines = 0; // data lines after the header that end in CR LF
    qint64 keepBytes = 0;  // the header and those lines; a cut-off last line lies beyond
};

/// Reads the result file of an interrupted run: it must begin with `header` (the run's header line as
/// written, CR LF included), or be a beginning of it. A last line without its CR LF was cut off by the
/// crash and is not counted.
ResultFileScan ScanResultFile(const QString& path, const QByteArray& header);

class ResultWriter final
{
public:
    ResultWriter() = default;
    ~ResultWriter();
    ResultWriter(const ResultWriter&) = delete;
    ResultWriter& operator=(const ResultWriter&) = delete;

    /// Creates the file new (an existing one is emptied). False with errorString() when it cannot.
    bool create(const QString& path);
    /// Opens an existing file to add lines at its end, after cutting it to `keepBytes` bytes.
    bool openForAppend(const QString& path, qint64 keepBytes);

    /// Writes the line and syncs it to the disk. False with errorString() (the file and the cause)
    /// when the disk is full, the medium has gone or the file was removed meanwhile; the lines before
    /// it stay in the file, and what was written of this line is cut off again.
    bool writeLine(const QStringList& fields);

    /// Closes the file; false with errorString() when the last data could not be stored.
    bool close();

    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& what, int error);
    bool writeAll(const QByteArray& bytes);

    int m_fd = -1;
    QString m_path;
    QString m_error;
};

} // namespace ordela
