// Time from a byte written into the pty master to OnRxChar running on the UI
// thread, against one character time at 19200 baud 8N1 (10 bits: 0.52 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <pty.h>
#include <unistd.h>

#include <poll.h>
#include <termios.h>
#include <thread>

#include "ComPort.h"
#include "ScriptedDevice.h"

namespace {

constexpr double kCharTimeSeconds = 10.0 / 19200.0;

void BM_ByteToOnRxChar(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  comport::TComPort port;
  port.SetPort(QString::fromLocal8Bit(name));
  port.Open();

  using Clock = std::chrono::steady_clock;
  Clock::time_point arrived;
  QEventLoop loop;
  char buf[64];
  port.OnRxChar = [&](QObject*, int count) {
    arrived = Clock::now();
    port.Read(buf, std::min<int>(count, sizeof buf));
    loop.quit();
  };
  double total = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    if (write(master, "A", 1) != 1) {
      state.SkipWithError("write failed");
      break;
    }
    loop.exec();
    const double seconds = std::chrono::duration<double>(arrived - sent).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  port.OnRxChar = nullptr;
  port.Close();
  close(master);
  close(slave);
  if (state.iterations() > 0)
    state.counters["ratio_to_char_time"] = total / static_cast<double>(state.iterations()) / kCharTimeSeconds;
}
BENCHMARK(BM_ByteToOnRxChar)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same path without the pseudo-terminal: bytes fed to the scripted device
// wake the event thread, which hands them to the UI thread. This is the
// stand-in's own share of the latency above.
void BM_HandOffToOnRxChar(benchmark::State& state) {
  auto line = std::make_shared<comport::ScriptedLine>();
  comport::TComPort port;
  port.SetDeviceFactory(comport::ScriptedFactory(line));
  port.Open();
  using Clock = std::chrono::steady_clock;
  Clock::time_point arrived;
  QEventLoop loop;
  char buf[64];
  port.OnRxChar = [&](QObject*, int count) {
    arrived = Clock::now();
    port.Read(buf, std::min<int>(count, sizeof buf));
    loop.quit();
  };
  double total = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    line->Feed("A");
    loop.exec();
    const double seconds = std::chrono::duration<double>(arrived - sent).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  port.OnRxChar = nullptr;
  port.Close();
  if (state.iterations() > 0)
    state.counters["ratio_to_char_time"] = total / static_cast<double>(state.iterations()) / kCharTimeSeconds;
}
BENCHMARK(BM_HandOffToOnRxChar)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The kernel's share: a byte written into the pty master until poll() wakes a
// thread waiting on the slave, with no Qt and no port in between.
void BM_PtyDeliveryOnly(benchmark::State& state) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  termios tio {};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  using Clock = std::chrono::steady_clock;
  std::atomic<long long> woke{0};
  std::atomic<long long> received{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const long long at = Clock::now().time_since_epoch().count();
      char b[16];
      const ssize_t n = read(slave, b, sizeof b);
      if (n <= 0) break;
      woke = at;
      received += n;
    }
  });
  double total = 0;
  long long sentBytes = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    if (write(master, "A", 1) != 1) break;
    ++sentBytes;
    while (received < sentBytes) std::this_thread::yield();
    const double seconds = static_cast<double>(woke - sent.time_since_epoch().count()) * 1e-9;
    total += seconds;
    state.SetIterationTime(seconds);
  }
  stop = true;
  waiter.join();
  close(master);
  close(slave);
  if (state.iterations() > 0)
    state.counters["ratio_to_char_time"] = total / static_cast<double>(state.iterations()) / kCharTimeSeconds;
}
BENCHMARK(BM_PtyDeliveryOnly)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
