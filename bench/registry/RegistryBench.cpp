// The settings store over a long life: the writer's save (the seven values in
// one update) and load (the seven values read) as it makes them, a store
// object per call, on one store aged by 10^4 saves beside a fresh store.
// A save leaves its commit in the log beside the store; the log is folded
// back into the file when it grows past its limit, and at a program's end
// (FoldStoreLog, as the programs call it). Timed and counted over a window of
// saves that spans several folds, so the folds' cost is in the figures.
// Each counter is a result over its limit (at most 1 passes):
//   save_time_aged_over_fresh_over_limit  median time per save, aged / fresh,
//                                         / 1.5
//   load_time_aged_over_fresh_over_limit  the same for a load
//   syncs_per_save_over_limit             syncs per save on the aged store,
//                                         folds included, / 1
//   syncs_per_load                        syncs per load (none expected)
//   log_bytes_max_over_limit              the largest log seen beside the
//                                         store during its life, / 4 MiB
//   copy_values_missing                   values of the last save that a copy
//                                         of the store file alone lacks once
//                                         the program's end has folded the
//                                         log, on either store (0)
//   end_fold_syncs                        syncs of that fold on the aged store
// and for the loader's one long-lived store object, 10^4 history writes:
//   write_time_last_over_first_over_limit, log_bytes_max_over_limit
// Syncs are counted by standing in for the C library's fsync and fdatasync in
// this program, around the real ones. The stores lie in the working
// directory, so that syncs reach a disk; run it from the build directory.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kNames[] = {"ComPort", "Delay", "FullCom", "ComStatus",
                              "ConfLoad", "Freeze", "Startup"};
constexpr const char* kKey = "Software\\JaqWriter";
constexpr int kAgedSaves = 10000;
constexpr int kFreshSaves = 10;
constexpr int kWindow = 1000;  // operations timed on each store: several folds
constexpr double kTimeLimit = 1.5;
constexpr double kSyncLimit = 1.0;
constexpr double kLogLimit = 4.0 * 1024 * 1024;

struct Store {
  explicit Store(const char* name) {
    std::string pattern = (fs::current_path() / (std::string(name) + "-XXXXXX")).string();
    dir = ::mkdtemp(pattern.data());
    file = (dir / "registry.sqlite").string();
  }
  ~Store() { fs::remove_all(dir); }

  // As the writer's SaveSettings: save number `n` stores n in every value.
  void Save(std::int32_t n) {
    reg::TRegistry r(file);
    reg::TRegUpdate update(r);
    r.OpenKey(kKey, true);
    for (const char* name : kNames) r.WriteInteger(name, n);
    r.CloseKey();
    update.Commit();
    ++saves;
    NoteLog();
  }
  // As the writer's LoadSettings, on a store that holds every value.
  void Load() {
    reg::TRegistry r(file);
    reg::TRegUpdate update(r);
    r.OpenKey(kKey, true);
    for (const char* name : kNames)
      if (r.ValueExists(name)) benchmark::DoNotOptimize(r.ReadInteger(name));
    r.CloseKey();
    update.Commit();
    NoteLog();
  }
  void NoteLog() {
    std::error_code ec;
    const auto size = fs::file_size(file + "-wal", ec);
    if (!ec) largestLog = std::max<std::uintmax_t>(largestLog, size);
  }

  fs::path dir;
  std::string file;
  std::int32_t saves = 0;
  std::uintmax_t largestLog = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The values of the last save that a copy of the store file alone lacks,
// once the program's end has folded the log.
int MissingFromACopy(const Store& store) {
  reg::FoldStoreLog(store.file);
  Store copy("registry-copy");
  fs::copy_file(store.file, copy.file);
  reg::TRegistry r(copy.file);
  if (!r.OpenKey(kKey, false)) return 7;
  int missing = 0;
  for (const char* name : kNames)
    if (!r.ValueExists(name) || r.ReadInteger(name) != store.saves) ++missing;
  return missing;
}

void BM_AgedStoreBesideAFreshOne(benchmark::State& state) {
  for (auto _ : state) {
    Store aged("registry-aged");
    while (aged.saves < kAgedSaves) aged.Save(aged.saves + 1);
    Store fresh("registry-fresh");
    while (fresh.saves < kFreshSaves) fresh.Save(fresh.saves + 1);

    // Alternating, so that a change in the machine's load falls on both.
    std::vector<double> agedSave, freshSave, agedLoad, freshLoad;
    long agedSaveSyncs = 0, loadSyncs = 0;
    for (int i = 0; i < kWindow; ++i) {
      long before = gSyncs;
      agedSave.push_back(Seconds([&] { aged.Save(aged.saves + 1); }));
      agedSaveSyncs += gSyncs - before;
      freshSave.push_back(Seconds([&] { fresh.Save(fresh.saves + 1); }));
      before = gSyncs;
      agedLoad.push_back(Seconds([&] { aged.Load(); }));
      loadSyncs += gSyncs - before;
      freshLoad.push_back(Seconds([&] { fresh.Load(); }));
    }
    const double saveRatio = Median(agedSave) / Median(freshSave);
    const double loadRatio = Median(agedLoad) / Median(freshLoad);
    state.counters["save_us_fresh"] = Median(freshSave) * 1e6;
    state.counters["save_us_aged"] = Median(agedSave) * 1e6;
    state.counters["load_us_fresh"] = Median(freshLoad) * 1e6;
    state.counters["load_us_aged"] = Median(agedLoad) * 1e6;
    state.counters["save_time_aged_over_fresh_over_limit"] = saveRatio / kTimeLimit;
    state.counters["load_time_aged_over_fresh_over_limit"] = loadRatio / kTimeLimit;
    state.counters["syncs_per_save_over_limit"] =
        static_cast<double>(agedSaveSyncs) / kWindow / kSyncLimit;
    state.counters["syncs_per_load"] = static_cast<double>(loadSyncs) / kWindow;
    state.counters["log_bytes_max_over_limit"] =
        static_cast<double>(std::max(aged.largestLog, fresh.largestLog)) / kLogLimit;
    const long beforeEnd = gSyncs;
    const int agedMissing = MissingFromACopy(aged);
    state.counters["end_fold_syncs"] = static_cast<double>(gSyncs - beforeEnd);
    state.counters["copy_values_missing"] = agedMissing + MissingFromACopy(fresh);
  }
}
BENCHMARK(BM_AgedStoreBesideAFreshOne)->Iterations(1)->Unit(benchmark::kSecond);

// The loader keeps its store object for its whole life and records a file
// at each download: the log must stay bounded without a close to fold it.
void BM_LoaderHistoryOnALongLivedObject(benchmark::State& state) {
  for (auto _ : state) {
    Store store("registry-loader");
    reg::TRegIniFile ini("SOFTWARE\\Nuv\\Quelmar", store.file);
    std::vector<double> first, last;
    for (int i = 0; i < kAgedSaves; ++i) {
      const double t = Seconds([&] {
        ini.WriteString("File History", "1", "/home/user/images/flash" + std::to_string(i) + ".bin");
      });
      if (i < kWindow) first.push_back(t);
      if (i >= kAgedSaves - kWindow) last.push_back(t);
      store.NoteLog();
    }
    state.counters["write_time_last_over_first_over_limit"] = Median(last) / Median(first) / kTimeLimit;
    state.counters["log_bytes_max_over_limit"] = static_cast<double>(store.largestLog) / kLogLimit;
  }
}
BENCHMARK(BM_LoaderHistoryOnALongLivedObject)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
