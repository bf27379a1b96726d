#pragma once
// The loader's side of an LPT port, as raw driver requests: open and acquire,
// modes, framed blocks, the signal read. Tests and benchmarks reach the
// simulated receiver's parallel endpoint through it, or straight through the
// endpoint's socket where they must misbehave as no driver would.

#include <zlib.h>

#include <QByteArray>
#include <algorithm>
#include <vector>

#include "PacketSocket.h"
#include "Par1284.h"
#include "ReceiverWire.h"
#include "RuntimeDir.h"
#include "SystemBackends.h"

namespace receivertest {

// An image of `size` bytes that differs from erased memory nearly everywhere.
inline QByteArray Image(int size, unsigned seed = 7) {
  QByteArray data(size, '\0');
  for (int i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    data[i] = static_cast<char>(seed >> 24);
  }
  return data;
}

// The image's framed blocks: up to 65531 data bytes, then their CRC-32 MSB first.
inline std::vector<QByteArray> Blocks(const QByteArray& image) {
  std::vector<QByteArray> blocks;
  int at = 0;
  do {
    const int n = std::min(65531, static_cast<int>(image.size()) - at);
    QByteArray block = image.mid(at, n);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(block.constData()), static_cast<uInt>(n)));
    for (int shift = 24; shift >= 0; shift -= 8) block.append(static_cast<char>(crc >> shift));
    blocks.push_back(block);
    at += n;
  } while (at < image.size());
  return blocks;
}

// What a loader sends right after the last whole block of a download it
// ended early: no data and the empty block's CRC inverted, which no
// receiver's check accepts.
inline QByteArray CutMark() { return QByteArray(4, '\xFF'); }

// One LPT port through the driver, as the loader drives it.
class Lpt {
 public:
  Lpt() {
    par1284::InstallSystemBackends();
    handle_ = par1284::CreateFileA(par1284::kDriverName, 0, 0, nullptr, 0,
                                   par1284::FILE_FLAG_OVERLAPPED, 0);
    event_ = par1284::CreateEventA(nullptr, 1, 0, nullptr);
  }
  ~Lpt() {
    if (reading_) {
      par1284::CancelIoEx(handle_, &overlapped_);
      par1284::DWORD n = 0;
      par1284::GetOverlappedResult(handle_, &overlapped_, &n, 1);
    }
    par1284::CloseHandle(handle_);
    par1284::CloseHandle(event_);
    par1284::RemoveAllBackends();
  }

  // Status of a request whose reply starts with its status word; -1 when the
  // call itself failed.
  int Call(par1284::Code code, const void* in = nullptr, par1284::DWORD inSize = 0,
           std::uint32_t* value = nullptr) {
    unsigned char reply[8] = {};
    par1284::DWORD returned = 0;
    if (!par1284::DeviceIoControl(handle_, static_cast<par1284::DWORD>(code), in, inSize, reply,
                                  sizeof reply, &returned, nullptr))
      return -1;
    if (value) *value = reply[4] | reply[5] << 8 | reply[6] << 16 | std::uint32_t(reply[7]) << 24;
    return reply[0] | reply[1] << 8;
  }
  int Open(std::uint16_t port = 1) {
    const unsigned char in[4] = {static_cast<unsigned char>(port), 0, 1, 0};
    const int status = Call(par1284::Code::OpenLptPort, in, 4);
    return status != 0 ? status : Call(par1284::Code::AcquirePort);
  }
  int SetMode(std::uint16_t mode) {
    const unsigned char in[2] = {static_cast<unsigned char>(mode), 0};
    return Call(par1284::Code::SetMode, in, 2);
  }
  int Write(const QByteArray& block) {
    const auto length = static_cast<std::uint32_t>(block.size());
    const std::uint32_t address = par1284::MapUserBuffer(block.constData(), length);
    unsigned char in[8];
    for (int i = 0; i < 4; ++i) {
      in[i] = static_cast<unsigned char>(address >> (8 * i));
      in[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return Call(par1284::Code::WriteBlock, in, 8);
  }
  // Posts the 1024-byte signal read.
  bool StartRead() {
    overlapped_ = {};
    overlapped_.hEvent = event_;
    const std::uint32_t address = par1284::MapUserBuffer(buffer_, sizeof buffer_);
    unsigned char in[8] = {};
    for (int i = 0; i < 4; ++i) in[i] = static_cast<unsigned char>(address >> (8 * i));
    in[5] = 0x04;  // 1024
    reading_ = true;
    const bool started =
        !par1284::DeviceIoControl(handle_, static_cast<par1284::DWORD>(par1284::Code::ReadBlock), in,
                                  8, readReply_, sizeof readReply_, nullptr, &overlapped_) &&
        par1284::GetLastError() == par1284::ERROR_IO_PENDING;
    if (!started) reading_ = false;
    return started;
  }
  // True once the receiver signalled (the read completed with status 0 or 6).
  bool Signalled(int waitMs) {
    if (!par1284::WaitForEvent(event_, static_cast<par1284::DWORD>(waitMs))) return false;
    par1284::DWORD n = 0;
    const bool ok = par1284::GetOverlappedResult(handle_, &overlapped_, &n, 1);
    reading_ = false;
    const int status = readReply_[0] | readReply_[1] << 8;
    return ok && (status == 0 || status == 6);
  }
  // What the loader does after a signal: ECP, then every block; the status of
  // the first refused block, or 0.
  int Send(const QByteArray& image) {
    SetMode(par1284::kModeEcp);
    for (const QByteArray& block : Blocks(image))
      if (int status = Write(block)) return status;
    SetMode(par1284::kModeCompatible);
    SetMode(par1284::kModeEcp);
    return 0;
  }
  bool Valid() const { return handle_ != par1284::INVALID_HANDLE_VALUE; }

 private:
  par1284::HANDLE handle_ = par1284::INVALID_HANDLE_VALUE;
  par1284::HANDLE event_ = 0;
  par1284::OVERLAPPED overlapped_{};
  unsigned char buffer_[1024] = {};
  unsigned char readReply_[8] = {};
  bool reading_ = false;
};

inline constexpr int kRawAnswerMs = 20000;

// A loader's side of the parallel endpoint without the driver, so that a
// test decides when it leaves and whether it reads its answers.
class RawLpt {
 public:
  RawLpt() {
    std::vector<std::byte> hello;
    valid_ = packetsock::Connection::Connect(runtimedir::File("lpt1"), &link_) == 0 &&
             link_.Receive(&hello, kRawAnswerMs) == 0 && hello.size() == 1 &&
             hello[0] == receiverwire::kParHello;
  }
  bool Valid() const { return valid_; }
  // Posts the signal read; true once the receiver signalled.
  bool Signalled() { return PostRead() && AwaitSignal(); }
  // True once the receiver signalled the last read posted.
  bool AwaitSignal() { return Await(receiverwire::kParSignal) >= 0; }
  // The status of the answer to one block or mode change; -1 when none came.
  int Write(const QByteArray& block) {
    auto packet = receiverwire::Packet(receiverwire::kParWrite, ++id_);
    const auto* bytes = reinterpret_cast<const std::byte*>(block.constData());
    packet.insert(packet.end(), bytes, bytes + block.size());
    return link_.Send(packet) == 0 ? Await(receiverwire::kParAnswer) : -1;
  }
  // Posts a signal read and goes on without waiting for the signal.
  bool PostRead() {
    auto packet = receiverwire::Packet(receiverwire::kParRead, ++id_);
    receiverwire::Put32(packet, 1024);
    return link_.Send(packet) == 0;
  }
  // Sends one block and goes on without waiting for its answer.
  bool Post(const QByteArray& block) {
    auto packet = receiverwire::Packet(receiverwire::kParWrite, ++id_);
    const auto* bytes = reinterpret_cast<const std::byte*>(block.constData());
    packet.insert(packet.end(), bytes, bytes + block.size());
    return link_.Send(packet) == 0;
  }
  int Mode(std::uint16_t mode) {
    auto packet = receiverwire::Packet(receiverwire::kParMode, ++id_);
    receiverwire::Put16(packet, mode);
    return link_.Send(packet) == 0 ? Await(receiverwire::kParAnswer) : -1;
  }
  // The loader's whole download: every block, then its mode reset; the
  // status of the first refused request, or 0.
  int Send(const QByteArray& image) {
    for (const QByteArray& block : Blocks(image))
      if (int status = Write(block)) return status;
    if (int status = Mode(par1284::kModeCompatible)) return status;
    return Mode(par1284::kModeEcp);
  }
  // Up to `count` blocks (empty ones unless `block` is given) that each get
  // an answer, none of which is read; it stops early when the receiver takes
  // nothing for a second. False once the receiver has cut this port off.
  bool Flood(int count, const QByteArray& block = QByteArray(4, '\0')) {
    for (int i = 0; i < count; ++i) {
      auto packet = receiverwire::Packet(receiverwire::kParWrite, ++id_);
      const auto* bytes = reinterpret_cast<const std::byte*>(block.constData());
      packet.insert(packet.end(), bytes, bytes + block.size());
      int err;
      while ((err = link_.TrySend(packet)) == EAGAIN) {
        packetsock::Watch room{link_.Descriptor(), true};
        if (packetsock::Wait(std::span(&room, 1), 1000) != 0 || !room.writable) return true;
      }
      if (err != 0) return false;
    }
    return true;
  }

 private:
  // The status of the awaited answer, 0 for a signal, -1 when none came.
  int Await(std::byte kind) {
    std::vector<std::byte> packet;
    while (link_.Receive(&packet, kRawAnswerMs) == 0) {
      if (packet.size() < receiverwire::kParHeader || packet[0] != kind ||
          receiverwire::Get32(packet, 1) != id_)
        continue;
      return kind == receiverwire::kParAnswer ? receiverwire::Get16(packet, receiverwire::kParHeader)
                                              : 0;
    }
    return -1;
  }

  packetsock::Connection link_;
  std::uint32_t id_ = 0;
  bool valid_ = false;
};


}  // namespace receivertest
