// One whole FLASH write through the simulated receiver, as the two programs
// drive it: the update command on the serial endpoint, the signal read and
// the nine framed blocks on the parallel endpoint, the completion text.
//
// Unpaced, the transfer rate (signal to the last block's answer) is set
// against the ECP wire limit of 2.5 MB/s: the endpoints must not be what
// slows a write. Paced at 2.5 MB/s, payload / (elapsed x rate) says how close
// the whole path comes to the rate the port allows.
//
// How the receiver holds against ports that misbehave under pacing: the
// next port's first answer after one that left with 400 blocks unanswered,
// against its own block's time on the wire; its memory (peak RSS) while a
// port floods it with whole blocks, and while a port posts read after read
// once a signal brought no block, against a few MiB; how long the failure
// line waits behind a flood of whole blocks' dots.
//
// And how long the receiver takes to end while a port has stopped reading,
// and while a memory file syncs for 3 s, against the second it may take;
// how long a status request waits meanwhile.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "FrozenReceiver.h"
#include "LptClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kEcpBytesPerSecond = 2.5e6;
constexpr int kFlashSize = 524288;
constexpr double kMiB = 1024.0 * 1024.0;
const QByteArray kFlashUpdate("\x02" "C042,5\x03");

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A /proc/PID/status field in bytes (VmRSS, VmHWM).
double ProcessBytes(qint64 pid, const char* field) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) throw std::runtime_error("no status of the receiver");
  const QByteArray name = QByteArray(field) + ":";
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ')[0].toDouble() * 1024;
  throw std::runtime_error("no " + name.toStdString() + " in the receiver's status");
}

// Sets the process's peak RSS (VmHWM) back to its RSS now and returns it.
double ResetPeakBytes(qint64 pid) {
  QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
  if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
    throw std::runtime_error("the receiver's peak RSS cannot be reset");
  clear.close();
  return ProcessBytes(pid, "VmRSS");
}

// The processor time the process has used, in seconds.
double ProcessCpuSeconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) throw std::runtime_error("no stat of the receiver");
  const QByteArray text = stat.readAll();
  // Fields after the command name, which ends at the last ')': utime and stime are 12 and 13.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The whole block a port sends again and again.
QByteArray WholeBlock() { return receivertest::Blocks(receivertest::Image(65531))[0]; }

// A frozen receiver program, and LPT1 on it.
class Session {
 public:
  explicit Session(double rate, const std::vector<std::string>& env = {}) : receiver_(rate, env) {
    if (lpt_.Open() != 0) throw std::runtime_error("LPT1 did not open");
  }

  void Send(const QByteArray& bytes) { receiver_.Send(bytes); }
  void WaitText(const QByteArray& text) { receiver_.WaitText(text); }
  receivertest::Lpt& Lpt() { return lpt_; }
  receivertest::FrozenReceiver& Receiver() { return receiver_; }

 private:
  receivertest::FrozenReceiver receiver_;
  // Made after the receiver: the LPT ports are chosen once it has published
  // its endpoint.
  receivertest::Lpt lpt_;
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

// A port sends 400 whole blocks (10.5 s on the wire) to the paced receiver
// without waiting for their answers and leaves; the next port's first whole
// block is answered after its own time on the wire (ratio 1), not behind
// the departed port's.
void BM_NextPortAfterAPacedPortLeft(benchmark::State& state) {
  receivertest::FrozenReceiver receiver(kEcpBytesPerSecond);
  const QByteArray whole = WholeBlock();
  const double ownBlockSeconds = whole.size() / kEcpBytesPerSecond;
  double total = 0, longest = 0;
  for (auto _ : state) {
    {
      receivertest::RawLpt first;
      receiver.Send(kFlashUpdate);
      if (!first.Valid() || !first.Signalled()) throw std::runtime_error("no signal");
      for (int i = 0; i < 400; ++i)
        if (!first.Post(whole)) throw std::runtime_error("block refused");
    }
    receiver.WaitText("C042,4");
    receivertest::RawLpt second;
    receiver.Send(kFlashUpdate);
    if (!second.Valid() || !second.Signalled()) throw std::runtime_error("no signal");
    const auto start = Clock::now();
    if (second.Write(whole) != 0) throw std::runtime_error("no answer");
    const double seconds = Seconds(Clock::now() - start);
    total += seconds;
    longest = std::max(longest, seconds);
  }
  receiver.WaitText("C042,4");
  state.counters["first_answer_s"] = total / static_cast<double>(state.iterations());
  state.counters["longest_first_answer_over_own_block_time"] = longest / ownBlockSeconds;
}
BENCHMARK(BM_NextPortAfterAPacedPortLeft)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A port floods the receiver paced at the ECP rate with whole blocks and
// reads no answer, for 10 s at the most: the receiver's peak memory grows by
// a little (limit 4 MiB) and the port is cut off.
void BM_PacedFloodOfWholeBlocks(benchmark::State& state) {
  constexpr double kLimitBytes = 4 * kMiB;
  constexpr auto kLongest = std::chrono::seconds(10);
  const QByteArray whole = WholeBlock();
  double growth = 0, cutOffSeconds = 0, cutOff = 0;
  for (auto _ : state) {
    receivertest::FrozenReceiver receiver(kEcpBytesPerSecond);
    receivertest::RawLpt flooding;
    if (!flooding.Valid()) throw std::runtime_error("LPT1 refused");
    const double before = ResetPeakBytes(receiver.Pid());
    const auto start = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - start < kLongest) ended = !flooding.Flood(100, whole);
    cutOffSeconds += Seconds(Clock::now() - start);
    cutOff += ended ? 1 : 0;
    growth = std::max(growth, ProcessBytes(receiver.Pid(), "VmHWM") - before);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_MiB"] = growth / kMiB;
  state.counters["peak_rss_growth_over_limit"] = growth / kLimitBytes;
  state.counters["cut_off_share"] = cutOff / n;
  state.counters["until_cut_off_s"] = cutOffSeconds / n;
}
BENCHMARK(BM_PacedFloodOfWholeBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// After a signal that brought no block, a port posts 200000 reads, each in
// place of the one before: the receiver's peak memory grows by a little
// (limit 4 MiB), and the last read still gets its signal again.
void BM_ReadsAfterASignalThatBroughtNoBlock(benchmark::State& state) {
  constexpr double kLimitBytes = 4 * kMiB;
  constexpr int kReads = 200000;
  double growth = 0, cpu = 0, wall = 0;
  for (auto _ : state) {
    receivertest::FrozenReceiver receiver(0);
    receivertest::RawLpt port;
    receiver.Send(kFlashUpdate);
    if (!port.Valid() || !port.Signalled()) throw std::runtime_error("no signal");
    const double before = ResetPeakBytes(receiver.Pid());
    const double cpuBefore = ProcessCpuSeconds(receiver.Pid());
    const auto start = Clock::now();
    for (int i = 0; i < kReads; ++i)
      if (!port.PostRead()) throw std::runtime_error("read refused");
    if (!port.AwaitSignal()) throw std::runtime_error("the last read got no signal");
    wall += Seconds(Clock::now() - start);
    cpu += ProcessCpuSeconds(receiver.Pid()) - cpuBefore;
    growth = std::max(growth, ProcessBytes(receiver.Pid(), "VmHWM") - before);
  }
  state.counters["peak_rss_growth_MiB"] = growth / kMiB;
  state.counters["peak_rss_growth_over_limit"] = growth / kLimitBytes;
  state.counters["receiver_cpu_over_wall"] = cpu / wall;
}
BENCHMARK(BM_ReadsAfterASignalThatBroughtNoBlock)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 5000 whole blocks, faster than the serial line carries their dots, then
// the cut mark: how long the failure line takes from the mark's answer to
// the writer's side, against a quarter of a second.
void BM_FailureLineAfterAFloodOfWholeBlocks(benchmark::State& state) {
  constexpr double kLimitSeconds = 0.25;
  constexpr int kBlocks = 5000;
  const QByteArray whole = WholeBlock();
  double total = 0, longest = 0;
  for (auto _ : state) {
    Session session(0);
    session.Lpt().StartRead();
    session.Send(kFlashUpdate);
    if (!session.Lpt().Signalled(30000)) throw std::runtime_error("no signal");
    std::atomic<bool> refused{false};
    Clock::time_point marked;
    std::thread loader([&] {
      for (int i = 0; i < kBlocks; ++i) refused = refused || session.Lpt().Write(whole) != 0;
      refused = refused || session.Lpt().Write(QByteArray(4, '\xFF')) != 0;
      marked = Clock::now();
    });
    // The serial text is taken meanwhile, as the writer takes it.
    session.WaitText("C042,1");
    const auto seen = Clock::now();
    loader.join();
    if (refused) throw std::runtime_error("block refused");
    const double seconds = Seconds(seen - marked);
    total += seconds;
    longest = std::max(longest, seconds);
  }
  state.counters["failure_line_s"] = total / static_cast<double>(state.iterations());
  state.counters["longest_failure_line_over_limit"] = longest / kLimitSeconds;
}
BENCHMARK(BM_FailureLineAfterAFloodOfWholeBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every sync of a memory file takes 3 s: once a FLASH image is being
// synced, a status request and the end (SIGTERM or "quit") against the
// second each may take.
void EndDuringASlowSync(benchmark::State& state, bool bySignal) {
  constexpr double kLimitSeconds = 1.0;
  double longestStatus = 0, longestEnd = 0;
  for (auto _ : state) {
    Session session(0, receivertest::SlowSyncEnvironment(JAQ_SLOW_SYNC_LIBRARY, 3000));
    session.Lpt().StartRead();
    session.Send(kFlashUpdate);
    if (!session.Lpt().Signalled(30000)) throw std::runtime_error("no signal");
    if (session.Lpt().Send(receivertest::Image(kFlashSize)) != 0)
      throw std::runtime_error("block refused");
    const QString aside = session.Receiver().MemoryDir() + "/flash.bin.new";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (QFileInfo(aside).size() != kFlashSize) {
      if (Clock::now() > deadline) throw std::runtime_error("the memory was never written");
      QThread::msleep(5);
    }
    auto start = Clock::now();
    std::string answer;
    if (receiver::SendControl("status", &answer) != 0) throw std::runtime_error(answer);
    longestStatus = std::max(longestStatus, Seconds(Clock::now() - start));
    start = Clock::now();
    session.Receiver().End(bySignal);
    if (!session.Receiver().WaitEnded(30000)) throw std::runtime_error("the receiver did not end");
    longestEnd = std::max(longestEnd, Seconds(Clock::now() - start));
  }
  state.counters["longest_status_over_limit"] = longestStatus / kLimitSeconds;
  state.counters["longest_end_over_limit"] = longestEnd / kLimitSeconds;
}

void BM_SigtermDuringASlowSync(benchmark::State& state) { EndDuringASlowSync(state, true); }
BENCHMARK(BM_SigtermDuringASlowSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_QuitDuringASlowSync(benchmark::State& state) { EndDuringASlowSync(state, false); }
BENCHMARK(BM_QuitDuringASlowSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
