#pragma once
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register starting at
// 0xFFFFFFFF, final XOR 0xFFFFFFFF), as the receiver checks each block.

#include <cstdint>

// Re-entrant; no state. A length of 0 gives 0.
std::uint32_t ComputeCrc32(const std::uint8_t* data, std::uint32_t length);
