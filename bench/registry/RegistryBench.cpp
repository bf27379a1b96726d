// Cost of the settings round trips the programs make: the writer opens a store
// for each load and save; every write is its own committed transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Registry.h"

namespace {

const char* const kNames[] = {"ComPort", "FullCom", "ComStatus", "ConfLoad",
                              "Freeze",  "Startup", "Delay"};

struct Store {
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jaq-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = (dir / "registry.sqlite").string();
    reg::TRegistry r(file);
    r.OpenKey("Software\\JaqWriter", true);
    for (const char* n : kNames) r.WriteInteger(n, 1);
  }
  ~Store() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string file;
};

void BM_LoadSevenValues(benchmark::State& state) {
  Store s;
  for (auto _ : state) {
    reg::TRegistry r(s.file);
    r.OpenKey("Software\\JaqWriter", true);
    for (const char* n : kNames)
      if (r.ValueExists(n)) benchmark::DoNotOptimize(r.ReadInteger(n));
  }
}
BENCHMARK(BM_LoadSevenValues)->Unit(benchmark::kMicrosecond);

void BM_SaveSevenValues(benchmark::State& state) {
  Store s;
  for (auto _ : state) {
    reg::TRegistry r(s.file);
    r.OpenKey("Software\\JaqWriter", true);
    for (const char* n : kNames) r.WriteInteger(n, 1);
  }
}
BENCHMARK(BM_SaveSevenValues)->Unit(benchmark::kMicrosecond);

void BM_SectionWrite(benchmark::State& state) {
  Store s;
  reg::TRegIniFile ini("SOFTWARE\\Nuv\\Quelmar", s.file);
  for (auto _ : state) ini.WriteString("File History", "1", "/home/user/images/flash.bin");
}
BENCHMARK(BM_SectionWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
