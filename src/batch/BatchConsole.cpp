// SPDX-License-Identifier: MIT
#include "batch/BatchConsole.h"

#include "run/ResultWriter.h"

#include <QDir>
#include <QFileInfo>

namespace ordela {

namespace {

void Print(std::FILE* err, const QString& text)
{
    // Flushed at once so that a live line written without a newline shows immediately.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), err);
    std::fflush(err);
}

} // namespace

ConsoleDialogs::ConsoleDialogs(const QString& outputPath, const QString& listPath, bool replaceExisting, std::FILE* err)
    : m_outputPath(outputPath)
    , m_listPath(listPath)
    , m_replaceExisting(replaceExisting)
    , m_err(err)
{}

void ConsoleDialogs::say(const QString& text)
{
    // Once a console view is set, messages go through it, so it can take away the live line and
    // draw it again below.
    if (m_console)
        m_console->message(text);
    else
        Print(m_err, u"ordela-batch: " + text + u'\n');
}

MessageAnswer ConsoleDialogs::showMessage(const QString& text, const QString&, MessageIcon, MessageButtons buttons)
{
    // Anything but an OK-only message is a question: it is answered No and its text is not
    // printed.
    if (buttons != MessageButtons::Ok)
        return MessageAnswer::No;
    say(text);
    return MessageAnswer::Ok;
}

std::optional<QString> ConsoleDialogs::getOpenFileName(const FileDialogRequest&)
{
    // Always nullopt: nothing is opened.
    return std::nullopt;
}

std::optional<QString> ConsoleDialogs::getSaveFileName(const FileDialogRequest&)
{
    const QFileInfo output(m_outputPath);
    // The list itself is left to the run's own check and message.
    if ((output.exists() || output.isSymLink()) && !m_replaceExisting && !IsListFile(m_outputPath, m_listPath)) {
        say(QDir::toNativeSeparators(m_outputPath) + u" exists; --force replaces it, --resume goes on with it");
        return std::nullopt;
    }
    return output.absoluteFilePath();
}

ConsoleView::ConsoleView(std::FILE* err, bool live)
    : m_err(err)
    , m_live(live)
{
    m_clock.start();
}

void ConsoleView::progressReset(int maximum)
{
    m_tally.reset(maximum);
    m_clock.restart();
}

void ConsoleView::listRead(int listRowTotal, int firstListRow)
{
    if (m_listRead)
        m_listRead(listRowTotal, firstListRow);
}

void ConsoleView::runHolding(const RunHold& hold)
{
    // The run counts a row's time held across its holds: a hold of another row starts a new figure.
    if (m_held && (hold.listRow != m_lastHold.listRow))
        m_heldRowsMs += m_lastHold.heldMs - m_lastHold.leftMs;
    // The same row and attempt again is one more tick of the same countdown.
    const bool saidAgain = m_held && hold.listRow == m_lastHold.listRow && hold.attempt == m_lastHold.attempt;
    m_lastHold = hold;
    m_held = true;
    if (m_live) {
        drawLive(countsText() + u"  " + HoldConsoleText(hold));
        return;
    }
    // A log gets one line per hold, not one per second of its countdown.
    if (!saidAgain)
        Print(m_err,
              QStringLiteral("row %1/%2: %3\n")
                  .arg(m_tally.position() + 1)
                  .arg(m_tally.total())
                  .arg(HoldConsoleText(hold)));
}

void ConsoleView::holdGivenUp(const RunHold& hold)
{
    // The same accounting as runHolding, without printing.
    if (m_held && hold.listRow != m_lastHold.listRow)
        m_heldRowsMs += m_lastHold.heldMs - m_lastHold.leftMs;
    m_lastHold = hold;
    m_held = true;
}

void ConsoleView::holdEnded()
{
    // With nothing left, all of the last hold's heldMs counts as held.
    m_lastHold.leftMs = 0; // waited out
    if (m_live)
        drawLiveLine();
}

qint64 ConsoleView::heldMs() const
{
    // Settled rows plus the latest hold's elapsed part, e.g. 20000 + (15000 − 5000) = 30000.
    return m_held ? m_heldRowsMs + m_lastHold.heldMs - m_lastHold.leftMs : 0;
}

void ConsoleView::progressAdvanced(int position, int, const QString&)
{
    m_tally.setPosition(position);
}

void ConsoleView::rowFinished(int row, RowOutcome outcome)
{
    m_tally.add(outcome);
    if (m_live) {
        drawLiveLine();
        return;
    }
    Print(m_err,
          QStringLiteral("row %1/%2: %3\n")
              .arg(row + 1)
              .arg(m_tally.total())
              .arg(QLatin1StringView(RowOutcomeText(outcome))));
}

QString ConsoleView::countsText() const
{
    // The counts are this process's rows; those an earlier run left in the file are said apart, so
    // that the numbers add up.
    const int kept = m_tally.kept();
    const QString keptText = kept > 0 ? QStringLiteral(" (%1 kept from an earlier run)").arg(kept) : QString();
    return QStringLiteral("%1/%2 rows%3  search %4  place %5  service %6  not found %7  skipped %8")
        .arg(m_tally.position())
        .arg(m_tally.total())
        .arg(keptText)
        .arg(m_tally.count(RowOutcome::SearchResults))
        .arg(m_tally.count(RowOutcome::PlacePage))
        .arg(m_tally.count(RowOutcome::Service))
        .arg(m_tally.count(RowOutcome::NotFound))
        .arg(m_tally.count(RowOutcome::Skipped));
}

void ConsoleView::drawLiveLine()
{
    const qint64 elapsed = m_clock.elapsed();
    const qint64 leftMs = m_tally.leftMs(elapsed);
    // A negative estimate means no estimate yet.
    const QString left = leftMs < 0 ? QStringLiteral("--:--:--") : ClockDuration(leftMs);
    drawLive(countsText() + u"  elapsed " + ClockDuration(elapsed) + u"  left " + left);
}

void ConsoleView::drawLive(const QString& line)
{
    // Carriage return and erase-line: the line is redrawn where it stands.
    m_liveText = line;
    Print(m_err, u"\r\x1b[K" + line);
}

void ConsoleView::message(const QString& text)
{
    if (m_live && !m_liveText.isEmpty()) {
        // Erases the live line, prints the message with its newline, and redraws the live line
        // below it, with no newline.
        Print(m_err, u"\r\x1b[Kordela-batch: " + text + u'\n' + m_liveText);
        return;
    }
    Print(m_err, u"ordela-batch: " + text + u'\n');
}

void ConsoleView::runFinished(RunEnd end)
{
    // A refused start never called runStarted and prints no summary.
    if (m_started)
        printSummary(end);
}

void ConsoleView::printSummary(RunEnd end)
{
    const char* how = RunEndWords(end).summaryWord;
    // Said as the give-up line and the run's own message say it, so that the figures agree.
    QString held;
    if (m_held)
        held = u"  held " + ConsoleDuration(heldMs());
    Print(m_err,
          QString::fromLatin1(m_live ? "\r\x1b[K" : "")
              + QStringLiteral("ordela-batch: %1: ").arg(QLatin1StringView(how)) + countsText() + u"  elapsed "
              + ClockDuration(m_clock.elapsed()) + held + u'\n');
    m_liveText.clear(); // the summary took its place
    // The interrupted row is the last hold's row, shown counting from 1, with that hold's full
    // held time.
    if (end == RunEnd::Interrupted)
        Print(m_err,
              QStringLiteral("ordela-batch: row %1 of the list held for %2: %3; every line written is kept: "
                             "run the same command with --resume to go on at that row\n")
                  .arg(m_lastHold.listRow + 1)
                  .arg(ConsoleDuration(m_lastHold.heldMs),
                       InterruptionConsoleText(m_lastHold.stage, m_lastHold.interruption)));
}

} // namespace ordela
