// Cost per line of a page log as it grows: 10^5 coloured lines into one log,
// timing the first and the last 10^4 separately in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <algorithm>
#include <chrono>

#include "PageLog.h"

namespace {

constexpr int kLines = 100000;
constexpr int kWindow = 10000;
const TColor kColours[] = {0x808000, 0x800000, 0x0000FF, 0xFF0000};

using Clock = std::chrono::steady_clock;

double NsPerLine(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count() / kWindow;
}

// `step` adds line i; the view is shown, as in the program, and events are
// handled now and then as the message loop would.
template <class Step>
void RunGrowingLog(benchmark::State& state, Step step, bool shown) {
  // The least time of the repetitions: the machine's other load only adds.
  double first = 1e300, last = 1e300;
  for (auto _ : state) {
    QPlainTextEdit edit;
    edit.resize(500, 300);
    if (shown) edit.show();
    TPageLog log(&edit);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      if (i == kLines - kWindow) start = Clock::now();
      step(log, i);
      if (i % 1000 == 999) QApplication::processEvents();
      if (i == kWindow - 1) first = std::min(first, NsPerLine(Clock::now() - start));
    }
    last = std::min(last, NsPerLine(Clock::now() - start));
    benchmark::DoNotOptimize(log.Count());
  }
  state.counters["first_10k_ns_per_line"] = first;
  state.counters["last_10k_ns_per_line"] = last;
  state.counters["last_over_first"] = last / first;
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_AppendColouredLines(benchmark::State& state) {
  RunGrowingLog(state, [](TPageLog& log, int i) {
    log.Add(QStringLiteral("Received text line %1 of the receiver").arg(i), kColours[i % 4]);
  }, state.range(0) != 0);
}
// shown:0 is a log on a page not on screen (lines of the file's page).
BENCHMARK(BM_AppendColouredLines)->ArgName("shown")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// Line mode during a write: the last line is read, deleted and added again
// longer, and every fourth chunk ends the line.
void BM_ExtendLastLine(benchmark::State& state) {
  RunGrowingLog(state, [](TPageLog& log, int i) {
    log.SetColor(kColours[0]);
    QString text = log.Count() ? log.Line(log.Count() - 1) : QString();
    if (log.Count()) log.Delete(log.Count() - 1);
    text += (i % 4 == 3) ? QStringLiteral("chunk\n") : QStringLiteral("chunk ");
    log.Add(text);
  }, state.range(0) != 0);
}
BENCHMARK(BM_ExtendLastLine)->ArgName("shown")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
