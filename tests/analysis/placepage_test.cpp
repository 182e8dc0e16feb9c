// SPDX-License-Identifier: MIT
#include "analysis/PageAnalysis.h"

#include "MapPageFixture.h"
#include "support/QtPrinters.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

// In every written case the expected sourceUrl is this base followed by /maps/.
const QUrl kMapBase(u"https://maps.example.test"_s);

// One page and what AnalysePlacePage must report for it; an empty phone with written true means a
// label was found whose number is empty.
struct PlaceCase
{
    const char* name;
    QString page;
    QString phone;
    bool written; // SourceUrl and FoundVia set
};

// The 19 and 20 character cases fix the length limit on the stored number, and the emoji case puts
// a character of two UTF-16 code units right after the colon.
std::vector<PlaceCase> PlaceCases()
{
    using fixture::PlacePhoneButton;
    return {
        {"the button's number without the blanks around it", PlacePhoneButton(u"03-1234-5678"_s), u"03-1234-5678"_s,
         true},
        {"19 characters are accepted", PlacePhoneButton(u"0123456789012345678"_s), u"0123456789012345678"_s, true},
        {"20 characters are refused", PlacePhoneButton(u"01234567890123456789"_s), {}, false},
        {"a label of blanks only stores an empty number", PlacePhoneButton(u"  "_s), {}, true},
        {"letter case and line breaks do not matter",
         u"<button ARIA-Label=\"電話番号:\n03-1111-2222\n\" DATA-ITEM-ID=\"phone\">"_s, u"03-1111-2222"_s, true},
        {"only the first label counts", PlacePhoneButton(u"03-1111-1111"_s) + PlacePhoneButton(u"03-2222-2222"_s),
         u"03-1111-1111"_s, true},
        {"the number is kept as written", PlacePhoneButton(u"+81 3 1234"_s), u"+81 3 1234"_s, true},
        {"a character outside the BMP right after the colon",
         u"<button aria-label=\"電話番号:😀社 03-1234-5678\" data-item-id=\"phone\">"_s, u"😀社 03-1234-5678"_s, true},
        {"a label without data-item-id is no button", u"aria-label=\"電話番号: 03-1234-5678 \">"_s, {}, false},
        {"no character between the colon and the end", u"aria-label=\"電話番号: data-item-id="_s, {}, false},
        {"no double quote before the end of the match", u"aria-label=\"電話番号:03 data-item-id="_s, {}, false},
        {"an empty page", u""_s, {}, false},
    };
}

TEST(PlacePage, readsTheFirstTelephoneLabel)
{
    for (const PlaceCase& c : PlaceCases()) {
        SCOPED_TRACE(c.name);
        const PageFindings found = AnalysePlacePage(c.page, kMapBase);
        EXPECT_EQ(found.foundPhone, c.phone);
        // "97" marks a number taken from a place page; it and the URL are set only when a label is
        // accepted.
        EXPECT_EQ(found.foundVia, c.written ? u"97"_s : QString());
        EXPECT_EQ(found.sourceUrl, c.written ? u"https://maps.example.test/maps/"_s : QString());
    }
}

// The label is found in two linear searches; they must agree with the one pattern they stand for.
TEST(PlacePage, labelSearchAgreesWithThePattern)
{
    // Case-insensitive and with the dot matching line breaks, as the upper-case and line-break
    // case needs; the lazy group takes at least one character and stops at the first following
    // data-item-id marker.
    static const QRegularExpression pattern(u"aria-label=\"電話番号:(.+?) data-item-id="_s,
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::DotMatchesEverythingOption);
    std::vector<QString> pages;
    for (const PlaceCase& c : PlaceCases())
        pages.push_back(c.page);
    // Two labels before one marker: the match starts at the first label, so its text runs over the
    // second.
    pages.push_back(u"aria-label=\"電話番号:x aria-label=\"電話番号:y data-item-id= data-item-id="_s);
    // A marker right after the colon would leave the group empty, so the match has to reach the
    // second marker.
    pages.push_back(u"aria-label=\"電話番号: data-item-id= data-item-id="_s);
    pages.push_back(u"aria-label=\"電話番号:"_s);
    pages.push_back(u"aria-label=\"電話番号:😀 data-item-id="_s);
    pages.push_back(u"aria-label=\"電話番号:aria-label=\"電話番号: data-item-id="_s);
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        const QRegularExpressionMatch match = pattern.match(page);
        const QStringView found = FindPlacePhoneLabel(page);
        // A null view stands for no match, and the view must span the whole match, from aria-label
        // to the closing marker.
        EXPECT_EQ(found.isNull(), !match.hasMatch());
        if (match.hasMatch()) {
            EXPECT_EQ(found.toString(), match.captured(0));
        }
    }
}

} // namespace
} // namespace ordela
