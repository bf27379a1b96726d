// The writer's window as it runs during a write: received chunks come from a
// scripted serial line through the port's real event thread, and the UI
// thread handles them, its timers and its painting in its own event loop.
//
// BM_KeepsUpWithTheLine: the receiver at full speed, 1920 characters a second
// at 19200 baud, one character per event, with progress lines that end. The
// UI thread may be busy at most half of the time: busy_over_half <= 1.
//
// BM_LongProgressLine: a progress line that carriage returns alone redraw,
// grown to 10^5 and 10^6 characters, then the receiver at 1920 characters a
// second: the longest gap between two receive handlers against its limit and
// the view's paints a second against a floor of four (see below).
//
// BM_CostPerChunk: one character per chunk; the time per chunk over the 10^4
// chunks after 10^5 characters have come, over that after 10^3 (the least of three runs each, since the
// machine's other load only adds): later_over_early <= 2. Line mode with a
// progress text that only carriage returns redraw (one endless line), and
// full-communication mode, where RxText gathers the whole write.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <time.h>

#include "ComPort.h"
#include "SDIMain.h"
#include "ScriptedDevice.h"
#include "WinApi.h"
#include "ui_SDIMain.h"

namespace {

using Clock = std::chrono::steady_clock;

// The writer window, shown, with its port open and a FLASH write under way
// (its update command's echo is the log's last line).
class TWritingWindow {
 public:
  explicit TWritingWindow(bool fullCommunication) {
    qputenv("JAQ_REGISTRY_FILE", store_.filePath("registry.sqlite").toLocal8Bit());
    win::SetExceptionHook([this](const QString&) { ++errors; });
    TMardelPlatform platform;
    platform.SerialDevices = comport::ScriptedFactory(line);
    platform.EnumPorts = [] { return QStringList{"COM1"}; };
    form = std::make_unique<TMardelForm>(std::move(platform));
    form->resize(800, 600);
    form->show();
    form->Dec->Open();
    form->ui->CheckBox1->setChecked(fullCommunication);
    form->FileKind = fkFlash;
    form->Log(fkFlash).Clear();
    form->Log(fkFlash).Add("Sending flash updating string...", 0x800000);
    form->RxText.clear();
    form->WriterState = wsWriting;
    QApplication::processEvents();
  }
  ~TWritingWindow() {
    form.reset();
    win::SetExceptionHook(nullptr);
    qunsetenv("JAQ_REGISTRY_FILE");
  }
  // Every byte fed so far was handled.
  bool Drained() const { return line->Pending() == 0 && !line->EventsWaiting(); }

  QTemporaryDir store_;
  std::shared_ptr<comport::ScriptedLine> line = std::make_shared<comport::ScriptedLine>();
  std::unique_ptr<TMardelForm> form;
  int errors = 0;
};

// The calling thread's own processor time: what it was busy with, waits excluded.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr double kCharsPerSecond = 19200.0 / 10.0;

// The receiver at full speed: the characters of `text` in turn, one every
// 1/1920 s on its own schedule from `start`, `total` of them.
class TLineRateReceiver {
 public:
  TLineRateReceiver(TWritingWindow& window, const QByteArray& text, int total, Clock::time_point start)
      : thread_([&window, text, total, start, this] {
          for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(i / kCharsPerSecond)));
            window.line->Feed(text.mid(i % text.size(), 1));
          }
          fed_ = true;
        }) {}
  ~TLineRateReceiver() { thread_.join(); }
  bool Fed() const { return fed_; }

 private:
  std::atomic<bool> fed_{false};
  std::thread thread_;
};

// Runs the event loop until `done` holds, looking every few milliseconds.
template <typename Done>
void RunUntil(Done done) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  check.start(5);
  loop.exec();
}

void BM_KeepsUpWithTheLine(benchmark::State& state) {
  constexpr int kSeconds = 4;
  const QByteArray progress = "Writing block 0123 of 0512 at 0x0007FFF0 ... ok\r\n";
  double worst = 0, bytesPerEvent = 0;
  for (auto _ : state) {
    TWritingWindow window(false);
    int events = 0;
    auto handler = window.form->Dec->OnRxChar;
    window.form->Dec->OnRxChar = [&](QObject* sender, int count) {
      ++events;
      handler(sender, count);
    };
    const int total = static_cast<int>(kCharsPerSecond * kSeconds);
    const double busyBefore = ThreadSeconds();
    const auto start = Clock::now();
    {
      TLineRateReceiver receiver(window, progress, total, start);
      RunUntil([&] { return receiver.Fed() && window.Drained() && window.form->Log(fkFlash).ViewCurrent(); });
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, (ThreadSeconds() - busyBefore) / elapsed);
    bytesPerEvent = static_cast<double>(total) / std::max(events, 1);
    window.form->Dec->OnRxChar = handler;
    if (window.errors) state.SkipWithError("the window reported an error");
  }
  state.counters["ui_busy_fraction"] = worst;
  state.counters["busy_over_half"] = worst / 0.5;
  state.counters["bytes_per_event"] = bytesPerEvent;
}
BENCHMARK(BM_KeepsUpWithTheLine)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Counts the paints of a widget.
class TPaintCounter : public QObject {
 public:
  explicit TPaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// A progress text that only carriage returns redraw, one endless line in line
// mode, grown to range(0) characters; then the receiver goes on at 1920
// characters a second for a few seconds. The longest gap between two receive
// handlers stays within its limit (50 ms up to 10^5 characters, 100 ms
// beyond): longest_gap_over_limit <= 1; and the view still repaints at least
// four times a second: paint_floor_over_rate <= 1.
void BM_LongProgressLine(benchmark::State& state) {
  constexpr int kSeconds = 5;
  constexpr double kPaintFloor = 4;
  const qsizetype length = state.range(0);
  const double limitMs = length <= 100000 ? 50 : 100;
  const QByteArray progress = "\rWriting block 0123 of 0512";
  double longestMs = 0, paintsPerSecond = 0;
  for (auto _ : state) {
    TWritingWindow window(false);
    QWidget* viewport = window.form->Log(fkFlash).Edit()->viewport();
    // Grown in large chunks, then shown and painted once.
    QByteArray bulk;
    while (bulk.size() < 65536) bulk += progress;
    while (window.form->RxText.size() < length) {
      window.line->Feed(bulk.left(std::min<qsizetype>(bulk.size(), length - window.form->RxText.size())));
      RunUntil([&] { return window.Drained(); });
    }
    {
      TPaintCounter painted(viewport);
      RunUntil([&] { return window.form->Log(fkFlash).ViewCurrent() && painted.paints > 0; });
    }
    TPaintCounter painted(viewport);
    std::vector<Clock::time_point> calls;
    calls.reserve(static_cast<std::size_t>(kCharsPerSecond * kSeconds) + 16);
    auto handler = window.form->Dec->OnRxChar;
    window.form->Dec->OnRxChar = [&](QObject* sender, int count) {
      calls.push_back(Clock::now());
      handler(sender, count);
    };
    const int total = static_cast<int>(kCharsPerSecond * kSeconds);
    const auto start = Clock::now();
    double seconds = 0;
    {
      TLineRateReceiver receiver(window, progress, total, start);
      RunUntil([&] { return receiver.Fed() && window.Drained(); });
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    window.form->Dec->OnRxChar = handler;
    for (std::size_t i = 1; i < calls.size(); ++i)
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(calls[i] - calls[i - 1]).count());
    paintsPerSecond = painted.paints / seconds;
    if (window.errors) state.SkipWithError("the window reported an error");
  }
  state.counters["longest_gap_ms"] = longestMs;
  state.counters["longest_gap_over_limit"] = longestMs / limitMs;
  state.counters["paints_per_second"] = paintsPerSecond;
  state.counters["paint_floor_over_rate"] = kPaintFloor / std::max(paintsPerSecond, 1e-9);
}
BENCHMARK(BM_LongProgressLine)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Feeds the characters of `text` one chunk each, in turn, until RxText holds
// `from` characters, then times `count` more chunks; each chunk comes once the
// last was handled. Seconds per chunk.
double SecondsPerChunk(TWritingWindow& w, const QByteArray& text, qsizetype from, int count) {
  qsizetype next = 0;
  auto feed = [&] {
    w.line->Feed(text.mid(next++ % text.size(), 1));
    while (!w.Drained()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  while (w.form->RxText.size() < from) feed();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) feed();
  return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

void RunCostPerChunk(benchmark::State& state, bool fullCommunication, const QByteArray& text) {
  // Long enough to hold many of the view's catch-ups.
  constexpr int kChunks = 10000;
  double early = 1e300, later = 1e300;
  for (auto _ : state) {
    TWritingWindow window(fullCommunication);
    early = std::min(early, SecondsPerChunk(window, text, 1000, kChunks));
    later = std::min(later, SecondsPerChunk(window, text, 100000, kChunks));
    if (window.errors) state.SkipWithError("the window reported an error");
  }
  state.counters["early_us_per_chunk"] = early * 1e6;
  state.counters["later_us_per_chunk"] = later * 1e6;
  state.counters["later_over_early"] = later / early;
}

void BM_CostPerChunkLineModeCarriageReturns(benchmark::State& state) {
  RunCostPerChunk(state, false, "\rWriting block 0123 of 0512");
}
BENCHMARK(BM_CostPerChunkLineModeCarriageReturns)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CostPerChunkFullCommunication(benchmark::State& state) {
  RunCostPerChunk(state, true, "Writing block 0123 of 0512 ... ok\r\n");
}
BENCHMARK(BM_CostPerChunkFullCommunication)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
