// SPDX-License-Identifier: MIT
// The list preview grid on very wide lines, in the real window (offscreen): loading a list into
// it (read, split, model, one view column per field) and drawing the grid at its first and at its
// last column. A line of a million commas must load in about the time a reader waits for a click
// and draw as quickly as a line of ten fields: compare BM_LoadWideList/10 with /1000000 and the
// two BM_DrawWideGrid cases. Peak memory (VmHWM) is a counter.
#include "BenchMain.h"
#include "ProcStatus.h"
#include "app/FrmMain.h"
#include "run/UserDialogs.h"
#include "support/FakeBrowser.h"

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>

using namespace ordela;

namespace {

// Answers nothing: the loads in here never ask.
class SilentDialogs final : public UserDialogs
{
public:
    MessageAnswer showMessage(const QString&, const QString&, MessageIcon, MessageButtons) override
    {
        return MessageAnswer::Ok;
    }
    std::optional<QString> getOpenFileName(const FileDialogRequest&) override { return std::nullopt; }
    std::optional<QString> getSaveFileName(const FileDialogRequest&) override { return std::nullopt; }
};

// One window for every case, as the program has one.
struct Bench
{
    QTemporaryDir dir;
    FakeBrowser browser;
    SilentDialogs dialogs;
    std::unique_ptr<TFrmMain> window;

    Bench()
    {
        MainWindowSetup setup;
        setup.browser = &browser;
        setup.dialogs = &dialogs;
        setup.settingsFolder = dir.path();
        window = std::make_unique<TFrmMain>(setup);
        window->show();
    }

    // A header line and a data line of `commas` + 1 fields, a company name first, an address in the middle.
    QString listFile(int commas)
    {
        const QString path = dir.filePath(QStringLiteral("wide_%1.csv").arg(commas));
        if (QFile::exists(path))
            return path;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        const QByteArray header = QByteArray(commas, ',') + "\r\n";
        const int middle = commas / 2;
        const QByteArray data = "株式会社ワイド" + QByteArray(middle, ',') + "東京都千代田区丸の内1-1-1"
            + QByteArray(commas - middle, ',') + "\r\n";
        file.write("\xEF\xBB\xBF" + header + data);
        return path;
    }

    void load(const QString& path)
    {
        // As a dropped file loads: no dialog.
        window->HandleDroppedFiles({path});
        QCoreApplication::processEvents(); // the view's posted layout
    }
};

Bench& bench()
{
    static Bench instance;
    return instance;
}

void BM_LoadWideList(benchmark::State& state)
{
    const int commas = int(state.range(0));
    const QString path = bench().listFile(commas);
    for (auto _ : state)
        bench().load(path);
    const int columns = bench().window->findChild<QTableView*>(QStringLiteral("sGrid"))->model()->columnCount();
    if (columns != commas + 1)
        state.SkipWithError("the grid does not show every column");
    state.counters["columns"] = columns;
    state.counters["peak_KiB"] = double(bench::StatusKiB("VmHWM"));
}
BENCHMARK(BM_LoadWideList)->Arg(10)->Arg(bench::SmokeOr(1'000'000, 1000))->Unit(benchmark::kMillisecond);

// Draws the whole grid once per iteration, scrolled to its first column (0) or its last (1).
void BM_DrawWideGrid(benchmark::State& state)
{
    bench().load(bench().listFile(bench::SmokeOr(1'000'000, 1000)));
    QTableView* grid = bench().window->findChild<QTableView*>(QStringLiteral("sGrid"));
    const int column = state.range(0) == 0 ? 0 : grid->model()->columnCount() - 1;
    grid->scrollTo(grid->model()->index(1, column));
    for (auto _ : state)
        benchmark::DoNotOptimize(grid->viewport()->grab());
}
BENCHMARK(BM_DrawWideGrid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The window goes while the application still exists: as a static it would outlive it.
void CloseWindow()
{
    bench().window.reset();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int status = ordela::bench::RunBenchmarks(argc, argv);
    CloseWindow();
    return status;
}
