// The block CRC against zlib's crc32 on the same buffers: one 64 MiB buffer,
// and the same bytes cut into the download's 65531-byte blocks. Each
// repetition times both, one after the other; the least time of each counts,
// since the machine's other load only adds. The ratio is zlib's time over
// ours: 1.0 or more means at least as fast.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "Crc_32.h"

namespace {

constexpr std::size_t k64MiB = 64u << 20;
constexpr std::uint32_t kBlock = 65531;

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

// CRCs of the buffer in pieces of `piece` bytes, XORed so none is optimised away.
template <class Crc>
std::uint32_t CrcOfPieces(const std::vector<std::uint8_t>& data, std::uint32_t piece, Crc crc) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, data.size() - at));
    sum ^= crc(data.data() + at, n);
  }
  return sum;
}

void BM_Crc32AgainstZlib(benchmark::State& state) {
  const auto& data = Buffer64MiB();
  const auto piece = static_cast<std::uint32_t>(state.range(0));
  auto ours = [](const std::uint8_t* p, std::uint32_t n) { return ComputeCrc32(p, n); };
  auto zlib = [](const std::uint8_t* p, std::uint32_t n) {
    return static_cast<std::uint32_t>(crc32(0, p, n));
  };
  using Clock = std::chrono::steady_clock;
  double bestOurs = 1e300, bestZlib = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint32_t a = CrcOfPieces(data, piece, ours);
    const auto t1 = Clock::now();
    const std::uint32_t b = CrcOfPieces(data, piece, zlib);
    const auto t2 = Clock::now();
    if (a != b) {
      state.SkipWithError("the CRCs differ from zlib's");
      return;
    }
    benchmark::DoNotOptimize(a);
    bestOurs = std::min(bestOurs, std::chrono::duration<double>(t1 - t0).count());
    bestZlib = std::min(bestZlib, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["ours_MBps"] = static_cast<double>(data.size()) / bestOurs / 1e6;
  state.counters["zlib_MBps"] = static_cast<double>(data.size()) / bestZlib / 1e6;
  state.counters["zlib_time_over_ours"] = bestZlib / bestOurs;
}
// Piece sizes: the whole 64 MiB at once, and the download's blocks.
BENCHMARK(BM_Crc32AgainstZlib)->ArgName("piece")->Arg(k64MiB)->Arg(kBlock)
    ->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
