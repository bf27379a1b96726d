// Line-change latency (a part of comport_latency_bench, whose main runs it
// under a QApplication): a modem line that changes until its LED reports it on
// the UI thread, through TComPort, the termios backend on a pseudo-terminal
// and its line watcher, with the UART's line calls scripted as the kernel
// answers them.
//
// Two kinds of change, in the same run:
// - one that the watcher sees: it sits in its wait when the line changes;
// - one that falls in the gap: after the port's last look and before the
//   watcher re-enters its wait, so that only a later look finds it.
//
// Limit: a change in the gap is reported about one look interval late at
// worst: gap_worst_over_look_interval <= 1.2 (the interval is 50 ms).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ComLed.h"
#include "ComPort.h"
#include "ScriptedModemLines.h"
#include "TermiosDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
using comport::kLineCTS;
using comport::kLineDSR;
constexpr int kRounds = 40;

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

double MsSince(Clock::rep at, Clock::rep from) {
  return std::chrono::duration<double, std::milli>(Clock::duration(at - from)).count();
}

// Runs the UI thread's events until `done` holds; false after 5 s. The
// port's hand-offs wake the loop themselves; the tick only looks at `done`.
template <class F>
bool Until(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  QTimer tick;
  tick.start(5);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void BM_LineChangeToLed(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  comport::ScriptedModemLines uart;
  comport::TComPort port;
  port.SetPort(QString::fromLocal8Bit(name));
  port.SetDeviceFactory([&](const QString&) { return std::make_unique<comport::TermiosDevice>(uart); });
  std::atomic<Clock::rep> ctsAt{0}, dsrAt{0};
  comport::TComLed cts, dsr;
  cts.LedSignal = comport::TLedSignal::lsCTS;
  dsr.LedSignal = comport::TLedSignal::lsDSR;
  cts.SetComPort(&port);
  dsr.SetComPort(&port);
  cts.OnChange = [&](QObject*, comport::TLedState) { ctsAt = Clock::now().time_since_epoch().count(); };
  dsr.OnChange = [&](QObject*, comport::TLedState) { dsrAt = Clock::now().time_since_epoch().count(); };

  std::vector<double> seen, gap;
  unsigned lines = 0;
  bool failed = false;
  for (auto _ : state) {
    port.Open();
    for (int round = 0; round < kRounds && !failed; ++round) {
      if (!Until([&] { return uart.Waiting(); })) {
        failed = true;
        break;
      }
      ctsAt = 0;
      dsrAt = 0;
      std::atomic<Clock::rep> gapChangeAt{0};
      const unsigned withDsr = (lines ^ kLineCTS) ^ kLineDSR;
      // The watcher wakes for CTS and re-enters its wait: the DSR change comes
      // once the CTS report ran and the port looked again.
      uart.BeforeNextWait([&, withDsr] {
        while (ctsAt == 0) std::this_thread::yield();
        uart.AwaitCountsReadElsewhere(std::chrono::seconds(5));
        gapChangeAt = Clock::now().time_since_epoch().count();
        uart.Set(withDsr);
      });
      const Clock::rep ctsChangeAt = Clock::now().time_since_epoch().count();
      lines ^= kLineCTS;
      uart.Set(lines);
      if (!Until([&] { return ctsAt != 0 && dsrAt != 0; })) {
        failed = true;
        break;
      }
      lines = withDsr;
      seen.push_back(MsSince(ctsAt, ctsChangeAt));
      gap.push_back(MsSince(dsrAt, gapChangeAt));
    }
    port.Close();
  }
  close(master);
  close(slave);
  if (failed) {
    state.SkipWithError("a line change was never reported");
    return;
  }
  const double worst = *std::max_element(gap.begin(), gap.end());
  state.counters["seen_median_ms"] = Percentile(seen, 0.5);
  state.counters["seen_worst_ms"] = *std::max_element(seen.begin(), seen.end());
  state.counters["gap_median_ms"] = Percentile(gap, 0.5);
  state.counters["gap_worst_ms"] = worst;
  state.counters["gap_worst_over_look_interval"] = worst / comport::TermiosDevice::kLinePollMs;
}
BENCHMARK(BM_LineChangeToLed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
