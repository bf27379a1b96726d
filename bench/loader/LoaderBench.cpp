// The CRC against zlib's, and a whole download through a driver that costs
// nothing, against the ECP wire rate of about 2 MB/s.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <vector>

#include "Crc_32.h"
#include "Main.h"
#include "Par1284.h"

namespace {

constexpr std::size_t k64MiB = 64u << 20;
constexpr double kEcpBytesPerSecond = 2e6;

const std::vector<std::uint8_t>& Buffer64MiB() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(k64MiB);
    std::uint32_t x = 1;
    for (auto& b : v) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
  }();
  return data;
}

// Both over the same buffer in one run; the counters give each rate and the ratio.
void BM_Crc32TableVsZlib(benchmark::State& state) {
  const auto& data = Buffer64MiB();
  using Clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ComputeCrc32(data.data(), static_cast<std::uint32_t>(data.size())));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
  state.counters["table_MBps"] = bytes / ours / 1e6;
  state.counters["zlib_MBps"] = bytes / theirs / 1e6;
  state.counters["zlib_time_over_table_time"] = theirs / ours;
}
BENCHMARK(BM_Crc32TableVsZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Crc32Table(benchmark::State& state) {
  const auto& data = Buffer64MiB();
  for (auto _ : state)
    benchmark::DoNotOptimize(ComputeCrc32(data.data(), static_cast<std::uint32_t>(data.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32Table)->Unit(benchmark::kMillisecond);

void BM_Crc32Zlib(benchmark::State& state) {
  const auto& data = Buffer64MiB();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond);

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
