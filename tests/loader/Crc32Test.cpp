/*
 * Checks ComputeCrc32 against fixed check values, then against zlib's crc32 started from 0 on the
 * same bytes. The random buffers come from fixed-seed generators, so a failure repeats run after
 * run. Each test shifts the buffer start by an offset, so unaligned starts are covered along with
 * lengths on either side of the sizes the wide path and the download blocks use.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "Crc_32.h"

namespace {

TEST(Crc32, KnownVectors) {
  const auto crc = [](const char* s, std::uint32_t n) {
    return ComputeCrc32(reinterpret_cast<const std::uint8_t*>(s), n);
  };
  EXPECT_EQ(crc("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc("", 0), 0u);
  // An empty input gives 0, even through a null pointer, as long as the length is zero.
  EXPECT_EQ(crc(nullptr, 0), 0u);
  EXPECT_EQ(crc("a", 1), 0xE8B7BE43u);
  EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, AgreesWithZlibOnRandomBuffers) {
  std::mt19937 rng(20261216);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (const std::uint32_t length : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 255u, 256u, 1023u, 1024u,
                                     4096u, 65530u, 65531u, 65535u, 70000u}) {
    // The offset is 0 to 6. Clamping the length keeps offset plus length inside the 70000 bytes,
    // so the 70000 case shrinks by the offset.
    const std::uint32_t offset = rng() % 7;
    const std::uint32_t n = std::min<std::uint32_t>(length, data.size() - offset);
    EXPECT_EQ(ComputeCrc32(data.data() + offset, n),
              static_cast<std::uint32_t>(crc32(0, data.data() + offset, n)))
        << "length " << n << " at offset " << offset;
  }
}

TEST(Crc32, AgreesWithZlibForEveryShortLengthAndAlignment) {
  // The wide path takes whole 16-byte pieces from 64 bytes on, the rest the
  // byte routine: every length around those edges, at every alignment.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(1100);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t offset = 0; offset < 16; ++offset) {
    // The largest read is offset 15 plus length 1040, which ends at byte 1055 of the 1100-byte
    // buffer.
    for (std::uint32_t n = 0; n <= 1040; ++n) {
      ASSERT_EQ(ComputeCrc32(data.data() + offset, n),
                static_cast<std::uint32_t>(crc32(0, data.data() + offset, n)))
          << "length " << n << " at offset " << offset;
    }
  }
}

}  // namespace
