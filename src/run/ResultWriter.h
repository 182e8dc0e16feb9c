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

/// One line as it goes into the file: each field quoted as it is (nothing inside is escaped), joined
/// with commas, CR LF at the end, in code page 932 ("?" for what it cannot show).
QByteArray FormatResultLine(const QStringList& fields);

/// The two names lead to one file on the disk (through links, relative paths and hard links).
/// False when either cannot be reached.
bool IsSameFile(const QString& a, const QString& b);

/// What an interrupted run left in its result file.
struct ResultFileScan
{
    bool ok = false;
    QString errorString;  // why the file cannot be continued
    int completeLines = 0; // data lines after the header that end in CR LF
    qint64 keepBytes = 0;  // the header and those lines; a cut-off last line lies beyond
};

/// Reads the result file of an interrupted run: it must begin with `header` (the run's header line as
/// written, CR LF included). A last line without its CR LF was cut off by the crash and is not counted.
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

    /// Writes the line and syncs it to the disk. False with errorString() when the disk is full, the
    /// medium has gone or the file was removed meanwhile; the lines before it stay in the file.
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
