// SPDX-License-Identifier: MIT
// Reads and writes one INI file the way the Windows private-profile functions do.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace ordela {

/// Every read goes to the file, every write rewrites it at once; lines that the write does
/// not touch (other keys, sections, comments, blank lines, line ends) stay byte for byte.
/// Section and key names compare without letter case; values are trimmed and lose one pair
/// of enclosing quotes, as GetPrivateProfileString gives them. When a section or a key appears
/// twice, the first one is read and written; the later one is left as it is.
class ProfileIni final
{
public:
    explicit ProfileIni(QString path);

    const QString& path() const { return m_path; }

    /// The value, or nullopt when the file, the section or the key is missing.
    std::optional<QString> readString(const QString& section, const QString& key) const;

    /// Whether the file has the section (with or without keys).
    bool hasSection(const QString& section) const;

    /// Decimal; a text longer than two characters starting with "0x"/"0X" is hexadecimal;
    /// anything else (or nothing) gives `defaultValue`.
    int readInteger(const QString& section, const QString& key, int defaultValue) const;

    /// Replaces the key's line, or adds it at the end of its section, or adds the section at
    /// the end of the file; creates the file when missing. False with lastError() on failure.
    bool writeString(const QString& section, const QString& key, const QString& value);

    const QString& lastError() const { return m_lastError; }

    /// The integer rule of readInteger applied to one text.
    static std::optional<int> parseInteger(const QString& text);

private:
    QString m_path;
    QString m_lastError;
};

} // namespace ordela
