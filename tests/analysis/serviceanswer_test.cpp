// SPDX-License-Identifier: MIT
#include "analysis/ServiceAnswer.h"

#include "support/QtPrinters.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

// One captured answer and the telephone, URL and via it must give, with "99" marking a service
// answer.
struct AnswerCase
{
    const char* name;
    QString page;
    QString phone;
    QString url;
    QString via;
    int plainAfter; // PlainServiceUrl after an answer that found it at 0
};

// The cases fix the answer's reading: tags are removed and &amp; in either case becomes &, the
// quotes around the whole and around each field go, the URL loses its surrounding blanks while the
// number keeps its trailing one, a number field of 20 characters refuses the whole answer, and
// "<>" is not a tag since the tag pattern needs one character inside.
std::vector<AnswerCase> AnswerCases()
{
    return {
        {"a hit inside the document's markup",
         u"\"<html><head></head><body>0312345678,https://example.jp/a?x=1&amp;y=2&AMP;z=3</body></html>\""_s,
         u"0312345678"_s, u"https://example.jp/a?x=1&y=2&z=3"_s, u"99"_s, 1},
        {"quotes around the fields are removed, blanks before the comma stay",
         u"\"<pre>\"03 1234 5678 \", \" https://e.jp/ \"</pre>\""_s, u"03 1234 5678 "_s, u"https://e.jp/"_s, u"99"_s,
         1},
        {"a leading comma sets the URL with an empty number",
         u"\",https://e.jp\""_s,
         {},
         u"https://e.jp"_s,
         u"99"_s,
         1},
        {"a telephone field of 19 characters is accepted", u"\"0123456789012345678,u\""_s, u"0123456789012345678"_s,
         u"u"_s, u"99"_s, 1},
        {"a telephone field of 20 characters is refused", u"\"01234567890123456789,u\""_s, {}, {}, {}, 1},
        {"nodata is no hit", u"\"<body>nodata</body>\""_s, {}, {}, {}, 1},
        {"NODATA is just text without a comma", u"\"NODATA\""_s, {}, {}, {}, 1},
        {"an empty answer asks for the credentials again", u"\"<html><body></body></html>\""_s, {}, {}, {}, 0},
        {"an empty capture", u""_s, {}, {}, {}, 1},
        {"\"<>\" is not a tag", u"\"<>0312345678,u\""_s, u"<>0312345678"_s, u"u"_s, u"99"_s, 1},
    };
}

TEST(ServiceAnswer, readsTelephoneAndUrlAndSwitchesTheRequestForm)
{
    for (const AnswerCase& c : AnswerCases()) {
        SCOPED_TRACE(c.name);
        // Starts in form 0 so that every case except the empty answer shows the switch to 1.
        ServiceRequestState state{0, u"code"_s};
        // The code callback is not called for these answers, so the access code stays "code".
        const PageFindings found = AnalyseServiceAnswer(c.page, state, [] { return u"other"_s; });
        EXPECT_EQ(found.foundPhone, c.phone);
        EXPECT_EQ(found.sourceUrl, c.url);
        EXPECT_EQ(found.foundVia, c.via);
        EXPECT_EQ(state.plainServiceUrl, c.plainAfter);
        EXPECT_EQ(state.dailyAccessCode, u"code"_s);
    }
}

TEST(ServiceAnswer, plainFormStaysUntilAnEmptyAnswer)
{
    ServiceRequestState state{1, u"code"_s};
    // An empty callback: neither answer may ask for a new code.
    AnalyseServiceAnswer(u"\"nodata\""_s, state, {});
    EXPECT_EQ(state.plainServiceUrl, 1);
    AnalyseServiceAnswer(u"\"\""_s, state, {});
    EXPECT_EQ(state.plainServiceUrl, 0);
}

TEST(ServiceAnswer, errorRecomputesTheAccessCode)
{
    int calls = 0;
    ServiceRequestState state{1, u"yesterday"_s};
    // Only the lower-case error body makes the call, once, and the new code replaces the old.
    const PageFindings found = AnalyseServiceAnswer(u"\"<body>error</body>\""_s, state, [&calls] {
        ++calls;
        return u"today"_s;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(state.dailyAccessCode, u"today"_s);
    EXPECT_TRUE(found.foundPhone.isEmpty());
    EXPECT_TRUE(found.foundVia.isEmpty());

    // ERROR is not the special answer.
    AnalyseServiceAnswer(u"\"ERROR\""_s, state, [] { return u"tomorrow"_s; });
    EXPECT_EQ(state.dailyAccessCode, u"today"_s);
}

// The tag removal is one linear pass; it must remove exactly what the pattern "<([^>]+)>" removes.
TEST(ServiceAnswer, tagRemovalAgreesWithThePattern)
{
    static const QRegularExpression tag(
        u"<([^>]+)>"_s, QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // Includes unclosed and nested brackets: in "<<>>" the pattern takes "<<>" as one tag, since
    // [^>]+ can match a "<", and leaves ">".
    const QString texts[] = {
        u""_s,        u"<"_s,    u">"_s,      u"<>"_s,  u"<<>"_s, u"<<>>"_s,      u"a<b>c"_s,  u"<a<b>>"_s,
        u"x<>y<z>"_s, u"<\n>"_s, u"a<b>c<"_s, u"<>>"_s, u"<<<"_s, u"<a>b<>c<d"_s, u"><><a>"_s,
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // QString(text) makes a copy because remove changes the string it is called on.
        EXPECT_EQ(RemoveMarkupTags(text), QString(text).remove(tag));
    }
}

} // namespace
} // namespace ordela
