// SPDX-License-Identifier: MIT
// Code page 932 exactly as Windows converts it (best-fit tables in data/).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace ordela {

/// Each UTF-16 code unit to the bytes Windows writes; "?" for a unit the table lacks
/// (so a character outside the BMP becomes "??"). 髙 -> FB FC, 〜 U+301C -> "?".
QByteArray EncodeCp932(QStringView text);

/// Single bytes and lead+trail pairs as Windows reads them; what the table lacks reads as U+30FB.
/// A lead byte (81-9F, E0-FC) followed by a byte that cannot trail (below 40, 7F, FD-FF) reads as
/// U+30FB on its own and the next byte is read by itself, so a stray lead byte never swallows a
/// comma, a quote or a line break. A lead byte as the very last byte reads as U+30FB.
QString DecodeCp932(QByteArrayView bytes);

/// Where `bytes` do not read as the text they were written in: the first byte or pair that the
/// table does not list (it reads as U+30FB, which only 81 45 really is), a lead byte without its
/// trail, or a byte or pair that reads as a private-use character (the user-defined area F040-F9FC,
/// the single bytes A0 and FD-FF), which means nothing outside the machine that wrote it. Returns
/// its offset and sets `length` to its 1 or 2 bytes; -1 when every byte reads as a real character.
/// 82 A0 -> -1; 41 85 40 -> 1 (length 2); F0 40 -> 0.
qsizetype FindUnclearCp932(QByteArrayView bytes, qsizetype* length = nullptr);

/// For decoding in chunks: appends the decoding of `bytes` to `out` like DecodeCp932, except that a
/// lead byte as the very last byte is kept back (its trail may start the next chunk). Returns the
/// number of bytes used: bytes.size(), or one less when the last byte was kept back.
qsizetype DecodeCp932Partial(QByteArrayView bytes, QString& out);

} // namespace ordela
