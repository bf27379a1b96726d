// Receive latency: a byte written into the master side of a pseudo-terminal
// until the writer's receive handler runs on its UI thread, through the real
// window, the termios device and the port's event thread. Median and 99th
// percentile in three cases: with the UI idle (the log's view caught up and
// painted), for a byte that comes right after a logged line, and for a byte
// that comes while the log's view is painting; beside the kernel's own share
// in the same run: a byte written into the master until poll() wakes a thread
// waiting on the slave.
//
// Limits, at 19200 baud 8N1 (a character time of 10 bits, 520.8 us):
// - the stand-in adds less than a tenth of a character time to the raw
//   wake-up at the median: added_median_over_tenth_char <= 1;
// - after a logged line the 99th percentile stays below one character time:
//   p99_over_char_time <= 1;
// - a byte that comes while the view paints waits for the paint to end, in
//   character times: painting_median_over_char_time and
//   painting_p99_over_char_time (one character time would keep the handler
//   within a character of the line).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ComPort.h"
#include "SDIMain.h"
#include "WinApi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCharTimeUs = 10.0 / 19200.0 * 1e6;
constexpr int kSamples = 400;

double Percentile(std::vector<double> us, double p) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
}

struct TPty {
  TPty() {
    char path[256] = {};
    ok = openpty(&master, &slave, path, nullptr, nullptr) == 0;
    name = QString::fromLocal8Bit(path);
  }
  ~TPty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool ok = false;
  int master = -1, slave = -1;
  QString name;
};

double gRawMedianUs = 0;  // the kernel's share, measured first

void BM_RawPtyWakeUp(benchmark::State& state) {
  TPty pty;
  if (!pty.ok) {
    state.SkipWithError("openpty failed");
    return;
  }
  termios tio{};
  tcgetattr(pty.slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(pty.slave, TCSANOW, &tio);
  std::atomic<long long> woke{0};
  std::atomic<long long> received{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      pollfd p{pty.slave, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const long long at = Clock::now().time_since_epoch().count();
      char b[16];
      const ssize_t n = read(pty.slave, b, sizeof b);
      if (n <= 0) break;
      woke = at;
      received += n;
    }
  });
  std::vector<double> us;
  long long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const auto t0 = Clock::now();
      if (write(pty.master, "A", 1) != 1) break;
      ++sent;
      while (received < sent) std::this_thread::yield();
      us.push_back(static_cast<double>(woke - t0.time_since_epoch().count()) * 1e-3);
    }
  }
  stop = true;
  waiter.join();
  gRawMedianUs = Percentile(us, 0.5);
  state.counters["median_us"] = gRawMedianUs;
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_RawPtyWakeUp)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writer's window on the pty, its port open; every chunk in the idle
// state is logged as a line.
struct TWriterOnPty {
  TWriterOnPty() {
    qputenv("JAQ_REGISTRY_FILE", store.filePath("registry.sqlite").toLocal8Bit());
    win::SetExceptionHook([this](const QString&) { ++errors; });
    TMardelPlatform platform;
    const QString port = pty.name;
    platform.EnumPorts = [port] { return QStringList{port}; };
    form = std::make_unique<TMardelForm>(std::move(platform));
    form->resize(800, 600);
    form->show();
    form->Dec->Open();
    termios tio{};
    tcgetattr(pty.master, &tio);
    cfmakeraw(&tio);
    tcsetattr(pty.master, TCSANOW, &tio);
    handler = form->Dec->OnRxChar;
    form->Log(0).Edit()->viewport()->installEventFilter(&paintWatch);
  }
  ~TWriterOnPty() {
    form.reset();
    win::SetExceptionHook(nullptr);
    qunsetenv("JAQ_REGISTRY_FILE");
  }
  // Runs the event loop until the log's view has caught up and painted,
  // and `ms` more.
  void Idle(int ms) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!form->Log(0).ViewCurrent() || !painted) return;
      poll.stop();
      QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    });
    painted = false;
    poll.start(1);
    loop.exec();
  }
  // Notes the log view's paints; at the start of one, runs onPaint once.
  struct TPaintWatch : QObject {
    explicit TPaintWatch(bool& painted) : painted(painted) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Paint) return false;
      painted = true;
      if (onPaint) std::exchange(onPaint, nullptr)();
      return false;
    }
    bool& painted;
    std::function<void()> onPaint;
  };
  TPty pty;
  QTemporaryDir store;
  std::unique_ptr<TMardelForm> form;
  std::function<void(QObject*, int)> handler;
  int errors = 0;
  bool painted = false;
  TPaintWatch paintWatch{painted};
};

void BM_ByteToReceiveHandler(benchmark::State& state) {
  TWriterOnPty w;
  if (!w.pty.ok || !w.form->Dec->Connected()) {
    state.SkipWithError("the port did not open on the pty");
    return;
  }
  std::vector<double> idle, afterLine, painting;
  Clock::time_point sent;
  // Each sample: a byte in the idle state, one right after its logged line,
  // then one as the view starts to paint those lines.
  enum { kIdle, kAfterLine, kPainting } next = kIdle;
  QEventLoop loop;
  auto send = [&](const char* byte) {
    sent = Clock::now();
    if (write(w.pty.master, byte, 1) != 1) loop.quit();
  };
  w.form->Dec->OnRxChar = [&](QObject* sender, int count) {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    (next == kIdle ? idle : next == kAfterLine ? afterLine : painting).push_back(us);
    w.handler(sender, count);  // logs the chunk as a line
    switch (next) {
      case kIdle:
        next = kAfterLine;
        send("B");
        break;
      case kAfterLine:
        next = kPainting;
        w.paintWatch.onPaint = [&] { send("C"); };
        break;
      case kPainting:
        next = kIdle;
        loop.quit();
        break;
    }
  };
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Idle: the log's view has caught up and painted.
      w.Idle(2);
      send("A");
      loop.exec();
    }
  }
  w.form->Dec->OnRxChar = w.handler;
  if (w.errors) state.SkipWithError("the window reported an error");
  const double idleMedian = Percentile(idle, 0.5);
  state.counters["idle_median_us"] = idleMedian;
  state.counters["idle_p99_us"] = Percentile(idle, 0.99);
  state.counters["after_line_median_us"] = Percentile(afterLine, 0.5);
  state.counters["after_line_p99_us"] = Percentile(afterLine, 0.99);
  state.counters["raw_median_us"] = gRawMedianUs;
  state.counters["added_median_over_tenth_char"] = (idleMedian - gRawMedianUs) / (kCharTimeUs / 10);
  state.counters["p99_over_char_time"] = Percentile(afterLine, 0.99) / kCharTimeUs;
  state.counters["painting_median_us"] = Percentile(painting, 0.5);
  state.counters["painting_p99_us"] = Percentile(painting, 0.99);
  state.counters["painting_median_over_char_time"] = Percentile(painting, 0.5) / kCharTimeUs;
  state.counters["painting_p99_over_char_time"] = Percentile(painting, 0.99) / kCharTimeUs;
}
BENCHMARK(BM_ByteToReceiveHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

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
