// SPDX-License-Identifier: MIT
// The batch runner's stand-ins for the window: answers in place of the user's dialogs, and the
// progress on standard error in place of the progress bar.
#pragma once

#include "run/ExtractionRun.h"
#include "run/RunTally.h"
#include "run/UserDialogs.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <functional>

namespace ordela {

class ConsoleView;

/// Nobody is there to ask: the save dialog answers with the --output file, an existing one only
/// with --force or --resume; every message goes to standard error (through the console view, once
/// it is given); questions are answered No (the completion question: nothing is opened).
class ConsoleDialogs final : public UserDialogs
{
public:
    ConsoleDialogs(const QString& outputPath, const QString& listPath, bool replaceExisting, std::FILE* err = stderr);

    /// The view that owns standard error's last line: messages go through it.
    void setConsole(ConsoleView* console) { m_console = console; }

    MessageAnswer showMessage(const QString& text, const QString& caption, MessageIcon icon,
                              MessageButtons buttons) override;
    std::optional<QString> getOpenFileName(const FileDialogRequest& request) override;
    std::optional<QString> getSaveFileName(const FileDialogRequest& request) override;

private:
    QString m_outputPath;
    QString m_listPath;
    bool m_replaceExisting;
    std::FILE* m_err;
    ConsoleView* m_console = nullptr;

    void say(const QString& text);
};

/// Counts the rows by outcome and shows them: on a terminal one line redrawn in place, otherwise
/// one line per row; a summary at the end.
class ConsoleView final : public RunView
{
public:
    explicit ConsoleView(std::FILE* err = stderr, bool live = false);

    /// Called once the run has read the list and knows its rows, before the first row is done:
    /// the data rows of the whole list and the first of them this run walks.
    void setListReadHandler(std::function<void(int listRowTotal, int firstListRow)> handler)
    {
        m_listRead = std::move(handler);
    }

    void runStarted() override { m_started = true; }
    void listRead(int listRowTotal, int firstListRow) override;
    void progressReset(int maximum) override;
    void progressAdvanced(int position, int maximum, const QString& text) override;
    void rowFinished(int row, RowOutcome outcome) override;
    void runHolding(const RunHold& hold) override;
    void holdGivenUp(const RunHold& hold) override;
    void holdEnded() override;
    void runFinished(RunEnd end) override;

    /// The time the run held, as the run counts it for each row: its waits and what timed out.
    qint64 heldMs() const;

    /// A message of the batch runner, "ordela-batch: " before it, on a line of its own: on a terminal
    /// the live line is taken away first and drawn again below the message, so that the two never
    /// share a line. Every message of the runner goes through here while a run is shown.
    void message(const QString& text);

    /// The counts as one line: "12/120 rows  search 5  place 2  service 1  not found 3  skipped 1";
    /// after a resume "20/20 rows (6 kept from an earlier run)  search 5 ...", the counts this run's.
    QString countsText() const;
    void printSummary(RunEnd end);

private:
    void drawLiveLine();
    void drawLive(const QString& line);

    std::FILE* m_err;
    bool m_live;
    RunTally m_tally;
    QElapsedTimer m_clock;
    qint64 m_heldRowsMs = 0; // rows held before the latest hold's row
    RunHold m_lastHold;      // its time left counts as not yet held
    bool m_held = false;
    bool m_started = false; // a refused start has said why already and gets no summary
    QString m_liveText;     // the live line on the terminal now; empty when there is none
    std::function<void(int, int)> m_listRead;
};

} // namespace ordela
