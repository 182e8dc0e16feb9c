// SPDX-License-Identifier: MIT
// Decodes list bytes chunk by chunk, carrying an incomplete character over to the next chunk.
#pragma once

#include "list/ListFormat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

namespace ordela {

/// Decoding in pieces gives the same text as decoding the whole at once: a UTF-8 sequence, a UTF-16
/// code unit or surrogate pair, or a code page 932 lead byte cut by the end of a chunk waits for the
/// next one. The byte-order mark must already be removed.
class ListTextDecoder final
{
public:
    explicit ListTextDecoder(ListEncoding encoding)
        : m_encoding(encoding)
    {}

    /// Appends the text of `bytes` (and of what an earlier call kept back) to `out`.
    void decode(QByteArrayView bytes, QString& out);

    /// End of input: appends what was kept back, as a broken character (U+FFFD for UTF-8 and for
    /// an odd UTF-16 byte, U+30FB for a code page 932 lead byte).
    void finish(QString& out);

    ListEncoding encoding() const { return m_encoding; }

private:
    qsizetype decodeComplete(QByteArrayView bytes, QString& out);

    ListEncoding m_encoding;
    // Stateless, and a U+FEFF at the start of a piece is text like any other (QString::fromUtf8
    // would drop it, so a piece that happens to start with one would lose it).
    QStringDecoder m_utf8{QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom};
    QByteArray m_pending;
};

} // namespace ordela
