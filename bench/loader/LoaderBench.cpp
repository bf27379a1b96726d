// Whole FIRMWARE downloads as the listener runs them, from the loader's window
// over the backend that reaches the simulated receiver program: its signal
// read, ECP, the framed blocks with their CRC-32, and the mode reset, each
// answered by the receiver, which checks and keeps the image.
//
// Unpaced, the rate from the signal to the end of the download is set
// against the ECP limit of 2.5 MB/s: the loader and its port path must feed
// the wire faster than it can carry, so the ratio must stay well above 1.
// Paced at 2.5 MB/s, payload / (elapsed x rate) says how much of the time
// the port is busy with the image; it must reach 0.95.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "FrozenReceiver.h"
#include "Main.h"
#include "Par1284.h"
#include "Parioctl.h"
#include "Registry.h"
#include "SystemBackends.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kEcpBytesPerSecond = 2.5e6;
constexpr std::size_t kFirmwareSize = 2097152;  // the receiver's whole FIRMWARE memory

// A frozen receiver program, and the loader's window with the image open
// and LPT1 on the receiver, with a settings store of its own.
class Bench {
 public:
  explicit Bench(double rate) : receiver_(rate) {
    qputenv(reg::kRegistryFileVariable, files_.filePath("registry.sqlite").toLocal8Bit());
    const QString image = files_.filePath("firmware.bin");
    {
      std::vector<char> content(kFirmwareSize);
      for (std::size_t i = 0; i < kFirmwareSize; ++i) content[i] = static_cast<char>(i * 31 + i / 977);
      std::ofstream(image.toStdString(), std::ios::binary).write(content.data(), content.size());
    }
    // The LPT ports are chosen once the receiver has published its endpoint.
    par1284::InstallSystemBackends();
    form_ = std::make_unique<TMainForm>();
    form_->LptPort = 1;
    form_->FirstMode = 0;
    form_->FinalMode = 2;
    if (!form_->OpenPort()) throw std::runtime_error("LPT1 did not open");
    form_->FileName = image;
    if (!form_->OpenInputFile()) throw std::runtime_error("the image did not open");
  }
  ~Bench() {
    form_.reset();
    par1284::RemoveAllBackends();
  }

  // One FIRMWARE write: the update command on the serial line, and on a
  // thread of its own the listener's cycle up to the end of its download.
  // Returns the seconds from the signal to the end of the download.
  double Write() {
    auto listener = std::async(std::launch::async, [this] {
      form_->ResetPortMode();
      RequestSlot slot;
      std::array<std::byte, 1024> signal{};
      if (!form_->Driver->ReadBlock(signal.data(), 1024, slot, 1) || !form_->Driver->WaitRead(slot))
        return -1.0;
      const auto start = Clock::now();
      RequestSlot mode;
      if (form_->Driver->SetMode(static_cast<std::uint16_t>(form_->FinalMode.load()), mode, 1))
        form_->Driver->WaitRequest(mode);
      form_->DownloadFile();
      return std::chrono::duration<double>(Clock::now() - start).count();
    });
    receiver_.Send("\x02" "C246,2\x03");
    // The serial line is read meanwhile, as the writer does.
    receiver_.WaitText("C246,");
    const double seconds = listener.get();
    const QByteArray result = receiver_.WaitText("\r\n");
    QCoreApplication::processEvents();
    if (seconds < 0) throw std::runtime_error("no signal");
    if (result != "0") throw std::runtime_error("the receiver did not write: C246," + result.toStdString());
    if (!form_->Memo1->toPlainText().endsWith("Waiting for IRD signal"))
      throw std::runtime_error("download failed: " + form_->Memo1->toPlainText().toStdString());
    return seconds;
  }

 private:
  receivertest::FrozenReceiver receiver_;
  QTemporaryDir files_;
  std::unique_ptr<TMainForm> form_;
};

// Downloads at the receiver's wire rate `rate` (0: none); the payload over the seconds taken.
double DownloadRate(benchmark::State& state, double rate) {
  try {
    Bench bench(rate);
    double seconds = 0;
    for (auto _ : state) seconds += bench.Write();
    // The whole write also waits for the receiver's allocation and programming.
    const double bytesPerSecond = static_cast<double>(state.iterations()) * kFirmwareSize / seconds;
    state.counters["download_MBps"] = bytesPerSecond / 1e6;
    return bytesPerSecond;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return 0;
  }
}

void BM_DownloadUnpaced(benchmark::State& state) {
  const double bytesPerSecond = DownloadRate(state, 0);
  state.counters["rate_over_ecp_limit"] = bytesPerSecond / kEcpBytesPerSecond;
}
BENCHMARK(BM_DownloadUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_DownloadPaced(benchmark::State& state) {
  const double bytesPerSecond = DownloadRate(state, kEcpBytesPerSecond);
  state.counters["payload_over_wire_time"] = bytesPerSecond / kEcpBytesPerSecond;
}
BENCHMARK(BM_DownloadPaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
