#pragma once
// The loader's side of an LPT port, as raw driver requests: open and acquire,
// modes, framed blocks, the signal read. Tests and benchmarks reach the
// simulated receiver's parallel endpoint through it.

#include <zlib.h>

#include <QByteArray>
#include <algorithm>
#include <vector>

#include "Par1284.h"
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

}  // namespace receivertest
