// A whole download as the listener runs it, through the scripted driver the
// tests use: unpaced against the ECP limit of 2.5 MB/s (it must reach 1000
// times that, so the loader never holds the line back), and paced at the
// port's rate (the payload must fill 95 % of the wire time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <future>
#include <vector>

#include "Main.h"
#include "Par1284.h"
#include "Registry.h"
#include "ScriptedDriver.h"

namespace {

constexpr double kEcpBytesPerSecond = 2.5e6;

// The loader's window on the scripted driver, with the image open, and
// settings of its own.
class Loader {
 public:
  explicit Loader(std::size_t imageSize) {
    qputenv(reg::kRegistryFileVariable, dir_.filePath("registry.sqlite").toLocal8Bit());
    script->RecordData(false);
    par1284::InstallBackend(0, script);
    const QString path = dir_.filePath("image.bin");
    {
      std::vector<char> content(imageSize);
      for (std::size_t i = 0; i < imageSize; ++i) content[i] = static_cast<char>(i * 31);
      std::ofstream(path.toStdString(), std::ios::binary).write(content.data(), content.size());
    }
    form = std::make_unique<TMainForm>();
    form->Driver->OpenDriver();
    form->FileName = path;
    ok = form->OpenInputFile();
  }
  ~Loader() {
    form.reset();
    par1284::RemoveAllBackends();
  }
  // One download on a thread of its own, as after the receiver's signal.
  void Download() {
    std::async(std::launch::async, [this] { form->DownloadFile(); }).get();
    // The window shows what the download queued, as the UI thread does meanwhile.
    QCoreApplication::processEvents();
    script->ClearRecord();
  }

  std::shared_ptr<par1284::ScriptedDriver> script = std::make_shared<par1284::ScriptedDriver>();
  std::unique_ptr<TMainForm> form;
  bool ok = false;

 private:
  QTemporaryDir dir_;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Downloads of an image of state.range(0) bytes at the wire rate `rate` (0:
// none); returns the payload sent and the seconds taken, 0 when it could not.
double DownloadAll(benchmark::State& state, double rate, double& seconds) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Loader loader(size);
  if (!loader.ok) {
    state.SkipWithError("cannot open the image");
    return 0;
  }
  loader.script->SetRate(rate);
  seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loader.Download();
    seconds += Seconds(std::chrono::steady_clock::now() - start);
  }
  const double payload = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(payload));
  return payload;
}

// Unpaced: how many times the ECP limit the loader itself could feed.
void BM_DownloadUnpaced(benchmark::State& state) {
  double seconds = 0;
  const double payload = DownloadAll(state, 0, seconds);
  if (payload > 0) state.counters["x_ECP_limit"] = payload / seconds / kEcpBytesPerSecond;
}
BENCHMARK(BM_DownloadUnpaced)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paced at the port's rate: the payload over what the wire could carry in the time taken.
void BM_DownloadPaced(benchmark::State& state) {
  double seconds = 0;
  const double payload = DownloadAll(state, kEcpBytesPerSecond, seconds);
  if (payload > 0) state.counters["payload_over_wire_time"] = payload / (seconds * kEcpBytesPerSecond);
}
BENCHMARK(BM_DownloadPaced)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
