#include "Crc_32.h"

#include <zlib.h>

// zlib's crc32 is this same CRC, computed several bytes at a time.
std::uint32_t ComputeCrc32(const std::uint8_t* data, std::uint32_t length) {
  if (length == 0) return 0;
  return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}
