// A whole download through a driver that costs nothing, against the ECP wire
// rate of about 2 MB/s.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <vector>

#include "Main.h"
#include "Par1284.h"

namespace {

constexpr double kEcpBytesPerSecond = 2e6;

struct NullDriver : par1284::PortBackend {
  par1284::Reply Execute(const par1284::Request& r, std::stop_token) override {
    return {0, 0, static_cast<std::uint32_t>(r.data.size())};
  }
};

// A whole download of a 1 MiB file, on the UI thread as the Download button runs it.
void BM_DownloadFile1MiB(benchmark::State& state) {
  par1284::InstallBackend(0, std::make_shared<NullDriver>());
  QTemporaryDir dir;
  const QString path = dir.filePath("image.bin");
  {
    std::vector<char> content(1u << 20, '\x5A');
    std::ofstream(path.toStdString(), std::ios::binary).write(content.data(), content.size());
  }
  TMainForm form;
  form.Driver->OpenDriver();
  form.FileHandle =
      win::CreateFileA(path, win::GENERIC_READ, 0, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (form.FileHandle == win::INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the image");
    return;
  }
  for (auto _ : state) form.DownloadFile();
  const double bytes = static_cast<double>(state.iterations()) * (1u << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["over_ECP_2MBps"] =
      benchmark::Counter(bytes / kEcpBytesPerSecond, benchmark::Counter::kIsRate);
  form.Driver->CloseDriver();
  par1284::RemoveAllBackends();
}
BENCHMARK(BM_DownloadFile1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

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
