// SPDX-License-Identifier: MIT
// ForwardingRunView passes every call of RunView on, with its arguments. RunView's calls have empty
// bodies, so a call it did not pass on would be dropped without a word: the calls are read from
// RunView's declaration itself, and each must be in the table below and reach the inner view.
#include "run/ForwardingRunView.h"

#include "support/QtPrinters.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

QString HoldText(const RunHold& hold)
{
    return u"row %1 attempt %2 left %3"_s.arg(hold.listRow).arg(hold.attempt).arg(hold.leftMs);
}

// Writes down every call that reaches it, with its arguments.
struct Recorder final : RunView
{
    QStringList calls;
    void runStarted() override { calls << u"runStarted()"_s; }
    void listRead(int total, int first) override { calls << u"listRead(%1, %2)"_s.arg(total).arg(first); }
    void progressReset(int maximum) override { calls << u"progressReset(%1)"_s.arg(maximum); }
    void progressAdvanced(int position, int maximum, const QString& text) override
    {
        calls << u"progressAdvanced(%1, %2, %3)"_s.arg(position).arg(maximum).arg(text);
    }
    void rowFinished(int row, RowOutcome outcome) override
    {
        calls << u"rowFinished(%1, %2)"_s.arg(row).arg(int(outcome));
    }
    void runHolding(const RunHold& hold) override { calls << u"runHolding(%1)"_s.arg(HoldText(hold)); }
    void holdGivenUp(const RunHold& hold) override { calls << u"holdGivenUp(%1)"_s.arg(HoldText(hold)); }
    void holdEnded() override { calls << u"holdEnded()"_s; }
    void runEnding(int maximum) override { calls << u"runEnding(%1)"_s.arg(maximum); }
    void signalCompletion() override { calls << u"signalCompletion()"_s; }
    void openResultFile(const QString& path) override { calls << u"openResultFile(%1)"_s.arg(path); }
    void closeDuringRun() override { calls << u"closeDuringRun()"_s; }
    void runFinished(RunEnd end) override { calls << u"runFinished(%1)"_s.arg(int(end)); }
};

struct Call
{
    const char* name;
    std::function<void(RunView&)> make;
    QString recorded;
};

std::vector<Call> Calls()
{
    RunHold hold;
    hold.listRow = 7;
    hold.attempt = 3;
    hold.leftMs = 1500;
    return {
        {"runStarted", [](RunView& v) { v.runStarted(); }, u"runStarted()"_s},
        {"listRead", [](RunView& v) { v.listRead(120, 40); }, u"listRead(120, 40)"_s},
        {"progressReset", [](RunView& v) { v.progressReset(80); }, u"progressReset(80)"_s},
        {"progressAdvanced", [](RunView& v) { v.progressAdvanced(3, 80, u"3件"_s); },
         u"progressAdvanced(3, 80, 3件)"_s},
        {"rowFinished", [](RunView& v) { v.rowFinished(5, RowOutcome::PlacePage); },
         u"rowFinished(5, %1)"_s.arg(int(RowOutcome::PlacePage))},
        {"runHolding", [hold](RunView& v) { v.runHolding(hold); }, u"runHolding(row 7 attempt 3 left 1500)"_s},
        {"holdGivenUp", [hold](RunView& v) { v.holdGivenUp(hold); }, u"holdGivenUp(row 7 attempt 3 left 1500)"_s},
        {"holdEnded", [](RunView& v) { v.holdEnded(); }, u"holdEnded()"_s},
        {"runEnding", [](RunView& v) { v.runEnding(80); }, u"runEnding(80)"_s},
        {"signalCompletion", [](RunView& v) { v.signalCompletion(); }, u"signalCompletion()"_s},
        {"openResultFile", [](RunView& v) { v.openResultFile(u"/tmp/結果.csv"_s); },
         u"openResultFile(/tmp/結果.csv)"_s},
        {"closeDuringRun", [](RunView& v) { v.closeDuringRun(); }, u"closeDuringRun()"_s},
        {"runFinished", [](RunView& v) { v.runFinished(RunEnd::Interrupted); },
         u"runFinished(%1)"_s.arg(int(RunEnd::Interrupted))},
    };
}

// The names of RunView's virtual calls, as its declaration in the header has them.
std::set<QString> DeclaredCalls()
{
    QFile file(QStringLiteral(ORDELA_SOURCE_DIR "/src/run/ExtractionRun.h"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString header = QString::fromUtf8(file.readAll());
    static const QRegularExpression declaration(uR"(\nclass RunView\b[^{]*\{(.*?)\n\};)"_s,
                                                QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch body = declaration.match(header);
    if (!body.hasMatch())
        return {};
    // "virtual void name(", any return type; not the destructor.
    static const QRegularExpression call(uR"(\bvirtual\s+[\w:<>,\s]*?\b(\w+)\s*\()"_s);
    std::set<QString> names;
    for (const QRegularExpressionMatch& m : call.globalMatch(body.captured(1)))
        names.insert(m.captured(1));
    return names;
}

TEST(ForwardingRunView, everyCallOfRunViewIsInTheTable)
{
    const std::set<QString> declared = DeclaredCalls();
    // The reading of the header found the class: two calls it surely has.
    ASSERT_TRUE(declared.count(u"runStarted"_s) && declared.count(u"runFinished"_s))
        << "RunView's declaration was not found in src/run/ExtractionRun.h";
    std::set<QString> tabled;
    for (const Call& c : Calls())
        tabled.insert(QString::fromLatin1(c.name));
    for (const QString& name : declared)
        EXPECT_TRUE(tabled.count(name)) << "RunView::" << name.toStdString()
                                        << " is new: add it to Recorder and Calls() here, and pass it on in "
                                           "ForwardingRunView";
    for (const QString& name : tabled)
        EXPECT_TRUE(declared.count(name)) << name.toStdString() << " is no longer a call of RunView";
}

TEST(ForwardingRunView, passesEveryCallOnWithItsArguments)
{
    for (const Call& c : Calls()) {
        SCOPED_TRACE(c.name);
        Recorder inner;
        ForwardingRunView forwarding(&inner);
        c.make(forwarding);
        EXPECT_EQ(inner.calls, QStringList{c.recorded});
        // Without an inner view the call goes nowhere and nothing breaks.
        ForwardingRunView alone(nullptr);
        c.make(alone);
    }
}

} // namespace
} // namespace ordela
