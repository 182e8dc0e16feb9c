// SPDX-License-Identifier: MIT
// The pieces of a captured map page: its non-empty runs of text between commas, in page order,
// exactly the pieces that SplitText(page, ",", list) appends, but as views into the page.
// A 3 MB page holds some 60,000 pieces; views keep the analysis from copying the page again.
#pragma once

#include <QStringView>

#include <array>

namespace ordela {

class PieceSplitter
{
public:
    explicit PieceSplitter(QStringView text) noexcept
        : m_text(text)
    {}

    /// The next piece, false at the end. ",a,,b," gives "a" and "b".
    bool next(QStringView& piece) noexcept
    {
        const qsizetype size = m_text.size();
        while (m_pos < size && m_text[m_pos] == u',')
            ++m_pos;
        if (m_pos >= size)
            return false;
        qsizetype end = m_text.indexOf(u',', m_pos);
        if (end < 0)
            end = size;
        piece = m_text.sliced(m_pos, end - m_pos);
        m_pos = end;
        return true;
    }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

/// Random access to the pieces near a moving position, with memory that does not grow with the
/// page: the last kCapacity pieces read stay available. A piece more than kCapacity - 1 behind the
/// furthest piece read must not be asked for.
class PieceWindow
{
public:
    static constexpr qsizetype kCapacity = 64;

    /// The pieces of `text`, the first of them numbered `firstIndex` (0 or more); there are none before it.
    explicit PieceWindow(QStringView text, qsizetype firstIndex = 0) noexcept
        : m_splitter(text)
        , m_first(firstIndex)
        , m_count(firstIndex)
    {}

    /// Reads ahead up to `index`; false when the page has no piece of that index.
    bool has(qsizetype index) noexcept
    {
        while (m_count <= index) {
            QStringView piece;
            if (!m_splitter.next(piece))
                return false;
            m_slots[m_count % kCapacity] = Slot{piece, Unknown};
            ++m_count;
        }
        return index >= m_first && index >= m_count - kCapacity;
    }

    /// The piece of `index`; has(index) must have been true.
    QStringView at(qsizetype index) const noexcept { return m_slots[index % kCapacity].piece; }

    /// A per-piece flag the scan may remember (so a piece is classified once however often the
    /// windows of neighbouring entries pass over it).
    enum Flag : signed char { Unknown = -1, No = 0, Yes = 1 };
    Flag flag(qsizetype index) const noexcept { return m_slots[index % kCapacity].flag; }
    void setFlag(qsizetype index, Flag flag) noexcept { m_slots[index % kCapacity].flag = flag; }

private:
    struct Slot
    {
        QStringView piece;
        Flag flag = Unknown;
    };
    PieceSplitter m_splitter;
    std::array<Slot, kCapacity> m_slots{};
    qsizetype m_first = 0; // the number of the text's first piece
    qsizetype m_count = 0; // the number of the next piece to read
};

} // namespace ordela
