// The settings round trips the writer makes, as it makes them: a load reads
// the seven values (writing none that exist), a save writes all seven in one
// update. Counted: syncs to disk per save (at most one) and per load (none),
// and the time of each. The syncs are counted by standing in for the C
// library's fsync and fdatasync in this program, around the real ones.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "Registry.h"

namespace {

std::atomic<long> gSyncs{0};

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  ++gSyncs;
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  ++gSyncs;
  return real(fd);
}

namespace {

const char* const kNames[] = {"ComPort", "FullCom", "ComStatus", "ConfLoad",
                              "Freeze",  "Startup", "Delay"};
constexpr const char* kKey = "Software\\JaqWriter";

struct Store {
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jaq-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = (dir / "registry.sqlite").string();
    reg::TRegistry r(file);
    r.OpenKey(kKey, true);
    for (const char* n : kNames) r.WriteInteger(n, 1);
  }
  ~Store() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string file;
};

// As the writer's LoadSettings: a store object, one update, the seven values.
void BM_LoadSevenValues(benchmark::State& state) {
  Store s;
  const long before = gSyncs;
  for (auto _ : state) {
    reg::TRegistry r(s.file);
    reg::TRegUpdate update(r);
    r.OpenKey(kKey, true);
    for (const char* n : kNames)
      if (r.ValueExists(n)) benchmark::DoNotOptimize(r.ReadInteger(n));
    r.CloseKey();
    update.Commit();
  }
  state.counters["syncs_per_load"] =
      static_cast<double>(gSyncs - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadSevenValues)->Unit(benchmark::kMicrosecond);

// As the writer's SaveSettings.
void BM_SaveSevenValues(benchmark::State& state) {
  Store s;
  const long before = gSyncs;
  std::int32_t i = 0;
  for (auto _ : state) {
    reg::TRegistry r(s.file);
    reg::TRegUpdate update(r);
    r.OpenKey(kKey, true);
    for (const char* n : kNames) r.WriteInteger(n, ++i);
    r.CloseKey();
    update.Commit();
  }
  const double perSave = static_cast<double>(gSyncs - before) / static_cast<double>(state.iterations());
  state.counters["syncs_per_save"] = perSave;
  state.counters["syncs_per_save_over_one"] = perSave / 1.0;
}
BENCHMARK(BM_SaveSevenValues)->Unit(benchmark::kMicrosecond);

// The loader's recent-file update: one value, one transaction.
void BM_SectionWrite(benchmark::State& state) {
  Store s;
  reg::TRegIniFile ini("SOFTWARE\\Nuv\\Quelmar", s.file);
  const long before = gSyncs;
  for (auto _ : state) ini.WriteString("File History", "1", "/home/user/images/flash.bin");
  state.counters["syncs_per_write"] =
      static_cast<double>(gSyncs - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SectionWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
