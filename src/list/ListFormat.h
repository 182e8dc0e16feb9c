// SPDX-License-Identifier: MIT
// The company list file format: encoding by byte-order mark, lines, comma-separated fields.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace ordela {

/// How the bytes of a company list are read. Only a byte-order mark selects a Unicode form;
/// everything else is code page 932.
enum class ListEncoding {
    Cp932,   // no byte-order mark
    Utf8,    // EF BB BF
    Utf16LE, // FF FE
    Utf16BE, // FE FF
};

/// The encoding that the start of a file selects. `bomLength` receives the length of the mark
/// (0 for code page 932). Needs the first three bytes of the file (fewer only for a shorter file).
ListEncoding DetectListEncoding(QByteArrayView head, qsizetype* bomLength = nullptr);

/// The whole content of a list file as text: the byte-order mark is removed, broken UTF-8 reads as
/// U+FFFD, an odd last byte of UTF-16 reads as U+FFFD, code page 932 as DecodeCp932 reads it
/// (so 81 60 is "～" U+FF5E).
QString DecodeListText(QByteArrayView bytes);

/// Lines of list text. A line ends at CR LF, at a lone LF or at a lone CR; a break at the very end
/// adds no empty line; consecutive breaks give empty lines. "a\r\n\nb\r" -> "a", "", "b".
QStringList SplitListText(QStringView text);

/// The fields of one list line, split at commas with the double quote as quote character and
/// strict delimiting (the rules the preview grid and every run share):
///  - blanks are ordinary characters and belong to the field;
///  - a field whose first character is '"' is quoted: it runs to the next '"' that is not doubled,
///    a doubled '""' inside stands for one '"', commas inside are data; a quoted field with no
///    closing quote runs to the end of the line;
///  - characters after the closing quote up to the next comma form a further field of their own:
///    `"a"b,c` -> a | b | c;
///  - a line ending in a comma has an empty last field; "," gives two empty fields; an empty line
///    gives no field at all.
QStringList SplitListLine(QStringView line);

} // namespace ordela
