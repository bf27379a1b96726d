#pragma once
// What travels between the simulated receiver and the port backends that
// reach it: the endpoint names in the per-user runtime directory and the
// packets on each. Every packet starts with its kind byte; numbers are
// little-endian. A packet of unknown kind or wrong size ends the connection.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace receiverwire {

// ---- endpoints -----------------------------------------------------------
inline constexpr const char* kSerialEndpoint = "receiver-serial";
inline constexpr const char* kControlEndpoint = "receiver-control";
// The parallel endpoint that serves LPT n (1 to 3).
inline std::string ParallelEndpoint(int lpt) { return "lpt" + std::to_string(lpt); }

// The serial port name under which the port list shows the receiver.
inline constexpr const char* kSerialPortName = "Simulated receiver";

// ---- serial endpoint -------------------------------------------------------
// Port to receiver.
inline constexpr std::byte kSerialData{'D'};      // the bytes the port wrote
inline constexpr std::byte kSerialSettings{'C'};  // u32 baud, u8 data bits, u8 parity, u8 stop bits
// Receiver to port.
inline constexpr std::byte kSerialHello{'H'};  // u8 modem lines: the connection is the port's now
inline constexpr std::byte kSerialBusy{'B'};   // another port holds the receiver
inline constexpr std::byte kSerialLines{'L'};  // u8 modem lines after a change
// kSerialData the other way: bytes the receiver sent.

// Modem line bits in kSerialHello and kSerialLines.
inline constexpr std::uint8_t kLineCts = 1u << 0;
inline constexpr std::uint8_t kLineDsr = 1u << 1;
inline constexpr std::uint8_t kLineRing = 1u << 2;
inline constexpr std::uint8_t kLineRlsd = 1u << 3;
inline constexpr std::uint8_t kAllLines = kLineCts | kLineDsr | kLineRing | kLineRlsd;

inline constexpr std::size_t kSettingsSize = 1 + 4 + 3;

// ---- parallel endpoint -----------------------------------------------------
// Each request carries a u32 id that its answer repeats.
// Port to receiver.
inline constexpr std::byte kParRead{'R'};    // id, u32 length: a read waits for the signal
inline constexpr std::byte kParCancel{'X'};  // id: that read waits no more
inline constexpr std::byte kParWrite{'W'};   // id, the block's bytes
inline constexpr std::byte kParMode{'M'};    // id, u16 mode
// Receiver to port.
inline constexpr std::byte kParHello{'H'};   // the port is the connection's now
inline constexpr std::byte kParSignal{'S'};  // id, u32 count: the read completes
inline constexpr std::byte kParAnswer{'A'};  // id, u16 status, u32 value: a write or mode change ended

inline constexpr std::size_t kParHeader = 1 + 4;

// ---- helpers ---------------------------------------------------------------
inline void Put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v & 0xFF));
  out.push_back(std::byte(v >> 8));
}
inline void Put32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xFF));
}
inline std::uint16_t Get16(std::span<const std::byte> in, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(in[at]) |
                                    (std::to_integer<unsigned>(in[at + 1]) << 8));
}
inline std::uint32_t Get32(std::span<const std::byte> in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(in[at + i]) << (8 * i);
  return v;
}
inline std::vector<std::byte> Packet(std::byte kind, std::uint32_t id) {
  std::vector<std::byte> out{kind};
  Put32(out, id);
  return out;
}

}  // namespace receiverwire
