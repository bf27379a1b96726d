// One whole FLASH write through the simulated receiver, as the two programs
// drive it: the update command on the serial endpoint, the signal read and
// the nine framed blocks on the parallel endpoint, the completion text.
//
// Unpaced, the transfer rate (signal to the last block's answer) is set
// against the ECP wire limit of about 2 MB/s: the endpoints must not be what
// slows a write. Paced at 2 MB/s, payload / (elapsed x rate) says how close
// the whole path comes to the rate the port allows.
//
// And how long the receiver takes to end while a port has stopped reading,
// against the second it may take.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "FrozenReceiver.h"
#include "LptClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kEcpBytesPerSecond = 2e6;
constexpr int kFlashSize = 524288;

// A frozen receiver program, and LPT1 on it.
class Session {
 public:
  explicit Session(double rate) : receiver_(rate) {
    // The LPT ports are chosen once the receiver has published its endpoint.
    lpt_.emplace();
    if (lpt_->Open() != 0) throw std::runtime_error("LPT1 did not open");
  }
  ~Session() { lpt_.reset(); }

  void Send(const QByteArray& bytes) { receiver_.Send(bytes); }
  void WaitText(const QByteArray& text) { receiver_.WaitText(text); }
  receivertest::Lpt& Lpt() { return *lpt_; }

 private:
  receivertest::FrozenReceiver receiver_;
  std::optional<receivertest::Lpt> lpt_;
};

void FlashWrite(benchmark::State& state, double rate) {
  Session session(rate);
  const QByteArray image = receivertest::Image(kFlashSize);
  const std::vector<QByteArray> blocks = receivertest::Blocks(image);
  double transfer = 0, whole = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    session.Lpt().StartRead();
    session.Send("\x02" "C042,5\x03");
    if (!session.Lpt().Signalled(30000)) throw std::runtime_error("no signal");
    const auto t0 = Clock::now();
    session.Lpt().SetMode(par1284::kModeEcp);
    for (const QByteArray& block : blocks)
      if (session.Lpt().Write(block) != 0) throw std::runtime_error("block refused");
    const auto t1 = Clock::now();
    session.Lpt().SetMode(par1284::kModeCompatible);
    session.WaitText("C042,0");
    const auto end = Clock::now();
    transfer += std::chrono::duration<double>(t1 - t0).count();
    whole += std::chrono::duration<double>(end - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double bytesPerSecond = kFlashSize * n / transfer;
  state.counters["transfer_Bps"] = bytesPerSecond;
  state.counters["transfer_over_ecp_limit"] = bytesPerSecond / kEcpBytesPerSecond;
  state.counters["whole_write_s"] = whole / n;
  if (rate > 0) state.counters["payload_over_elapsed_x_rate"] = kFlashSize * n / (transfer * rate);
}

void BM_FlashWriteUnpaced(benchmark::State& state) { FlashWrite(state, 0); }
BENCHMARK(BM_FlashWriteUnpaced)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FlashWritePacedAtEcpRate(benchmark::State& state) { FlashWrite(state, kEcpBytesPerSecond); }
BENCHMARK(BM_FlashWritePacedAtEcpRate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// How long the receiver takes to end, by SIGTERM or by "quit", while an LPT
// port that never reads holds more answers than its socket takes, set
// against the one second it may take.
void EndWhileAPortStalls(benchmark::State& state, bool bySignal) {
  constexpr double kLimitSeconds = 1.0;
  double longest = 0, total = 0;
  for (auto _ : state) {
    QTemporaryDir runtime, memory;
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QProcess receiver;
    receiver.start(QStringLiteral(JAQ_RECEIVER_PROGRAM), {"run", "--memory", memory.path()});
    if (!receiver.waitForReadyRead(10000)) throw std::runtime_error("receiver did not start");
    receivertest::RawLpt stalled;
    if (!stalled.Valid() || !stalled.Flood(600)) throw std::runtime_error("LPT1 refused");
    std::string answer;
    if (receiver::SendControl("status", &answer) != 0) throw std::runtime_error(answer);
    const auto start = Clock::now();
    if (bySignal)
      receiver.terminate();
    else if (receiver::SendControl("quit", &answer) != 0)
      throw std::runtime_error(answer);
    if (!receiver.waitForFinished(30000)) throw std::runtime_error("the receiver did not end");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    longest = std::max(longest, seconds);
    total += seconds;
  }
  state.counters["end_s"] = total / static_cast<double>(state.iterations());
  state.counters["longest_end_over_limit"] = longest / kLimitSeconds;
}

void BM_SigtermWhileAPortStalls(benchmark::State& state) { EndWhileAPortStalls(state, true); }
BENCHMARK(BM_SigtermWhileAPortStalls)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_QuitWhileAPortStalls(benchmark::State& state) { EndWhileAPortStalls(state, false); }
BENCHMARK(BM_QuitWhileAPortStalls)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
