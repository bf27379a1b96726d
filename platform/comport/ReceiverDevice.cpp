/*
 * Presents the receiver's packet socket as a ComDevice. Open connects and takes a greeting that
 * carries the initial lines; Write and SetLineSettings send tagged packets; Take parses incoming
 * ones into the byte queue or the line state. Read, InputCount, ModemStatus and WaitEvents each
 * drain the socket first, so no reader thread is needed. Only WaitEvents blocks, on the socket and
 * on the waker that Interrupt signals.
 */
#include "ReceiverDevice.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "ReceiverWire.h"
#include "RuntimeDir.h"

namespace comport {
namespace rw = receiverwire;

namespace {

unsigned LinesOf(std::byte wire) {
  const auto bits = std::to_integer<unsigned>(wire);
  unsigned lines = 0;
  if (bits & rw::kLineCts) lines |= kLineCTS;
  if (bits & rw::kLineDsr) lines |= kLineDSR;
  if (bits & rw::kLineRing) lines |= kLineRing;
  if (bits & rw::kLineRlsd) lines |= kLineRLSD;
  return lines;
}

bool KnownBaud(int baud) {
  static constexpr int kRates[] = {110,  300,   600,   1200,  2400,   4800,
                                   9600, 19200, 38400, 57600, 115200, 230400};
  return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

}  // namespace

ReceiverDevice::ReceiverDevice() = default;

ReceiverDevice::~ReceiverDevice() { Close(); }

// Failures map to tty-like errno values: a refused connection means no receiver is listening, so
// ENOENT; a greeting missing after kGreetingMs is ETIMEDOUT, and any other receive failure is EIO.
int ReceiverDevice::Open(const QString& port) {
  if (port != QLatin1String(rw::kSerialPortName)) return ENOENT;
  std::string path;
  try {
    path = runtimedir::File(rw::kSerialEndpoint);
  } catch (const std::runtime_error&) {
    return EACCES;
  }
  packetsock::Connection link;
  if (int err = packetsock::Connection::Connect(path, &link))
    return err == ECONNREFUSED ? ENOENT : err;
  std::vector<std::byte> hello;
  if (int err = link.Receive(&hello, kGreetingMs)) return err == EAGAIN ? ETIMEDOUT : EIO;
  // A one-byte busy reply means another port holds the receiver; a valid greeting is exactly two
  // bytes, the tag and the receiver's lines.
  if (hello.size() == 1 && hello[0] == rw::kSerialBusy) return EBUSY;
  if (hello.size() != 2 || hello[0] != rw::kSerialHello) return EPROTO;
  std::lock_guard lock(m_);
  link_ = std::move(link);
  input_.clear();
  lines_ = LinesOf(hello[1]);
  changed_ = 0;
  gone_ = false;
  goneReported_ = false;
  readSinceReport_ = true;
  reportedCount_ = 0;
  return 0;
}

int ReceiverDevice::SetupQueues(int inputSize, int outputSize) {
  if (!link_.Valid()) return EBADF;
  return inputSize > 0 && outputSize > 0 ? 0 : EINVAL;
}

int ReceiverDevice::SetLineSettings(const LineSettings& s) {
  if (!link_.Valid()) return EBADF;
  if (!KnownBaud(s.baudRate) || s.dataBits < 5 || s.dataBits > 8 ||
      (s.stopBits != 1 && s.stopBits != 2) || (s.parity != 'N' && s.parity != 'O' && s.parity != 'E'))
    return EINVAL;
  if (s.outDsrFlow) return EINVAL;  // as on a Linux tty
  std::vector<std::byte> packet{rw::kSerialSettings};
  rw::Put32(packet, static_cast<std::uint32_t>(s.baudRate));
  packet.push_back(std::byte(s.dataBits));
  packet.push_back(std::byte(s.parity));
  packet.push_back(std::byte(s.stopBits));
  std::lock_guard lock(m_);
  if (gone_) return EIO;
  // A failed send marks the receiver gone, so every later call fails with EIO.
  if (link_.Send(packet) != 0) {
    gone_ = true;
    return EIO;
  }
  return 0;
}

int ReceiverDevice::SetTimeouts(const Timeouts& t) {
  if (!link_.Valid()) return EBADF;
  // The only read time-out accepted is interval -1 with a zero multiplier and constant, which
  // matches a Read that returns at once with what waits. Write time-outs need only be
  // non-negative.
  if (t.readInterval != -1 || t.readTotalMultiplier != 0 || t.readTotalConstant != 0) return EINVAL;
  return t.writeTotalMultiplier < 0 || t.writeTotalConstant < 0 ? EINVAL : 0;
}

// Anything other than a data packet with at least one byte or a two-byte lines packet is EPROTO,
// which TakeArrived turns into a gone device. Line changes accumulate by XOR: lines_ CTS|DSR
// followed by CTS adds DSR to changed_.
int ReceiverDevice::Take(const std::vector<std::byte>& packet) {
  if (packet.size() >= 2 && packet[0] == rw::kSerialData) {
    for (std::size_t i = 1; i < packet.size(); ++i)
      input_.push_back(std::to_integer<unsigned char>(packet[i]));
    return 0;
  }
  if (packet.size() == 2 && packet[0] == rw::kSerialLines) {
    const unsigned now = LinesOf(packet[1]);
    changed_ |= now ^ lines_;
    lines_ = now;
    return 0;
  }
  return EPROTO;
}

void ReceiverDevice::TakeArrived() {
  std::vector<std::byte> packet;
  while (!gone_) {
    const int err = link_.Receive(&packet, 0);
    if (err == EAGAIN) return;
    // A receiver that ended, or one that talks nonsense, is gone for us.
    if (err != 0 || Take(packet) != 0) gone_ = true;
  }
}

int ReceiverDevice::Read(void* buffer, int count, int* got) {
  *got = 0;
  if (!link_.Valid()) return EBADF;
  std::lock_guard lock(m_);
  TakeArrived();
  // Never waits: with 4 bytes queued, a count of 10 gives 4. Bytes that arrived before the
  // receiver went are still read out; EIO comes only once the queue is empty.
  if (input_.empty() && gone_) return EIO;
  const int n = std::min<int>(count, static_cast<int>(input_.size()));
  auto* out = static_cast<unsigned char*>(buffer);
  std::copy_n(input_.begin(), n, out);
  input_.erase(input_.begin(), input_.begin() + n);
  *got = n;
  readSinceReport_ = true;
  return 0;
}

int ReceiverDevice::Write(const void* buffer, int count, int* written) {
  *written = 0;
  if (!link_.Valid()) return EBADF;
  std::lock_guard lock(m_);
  if (gone_) return EIO;
  const auto* bytes = static_cast<const std::byte*>(buffer);
  // Each packet spends one byte on the data tag, so a write of 2*kPiece+1 bytes goes out as three
  // packets. On a failed send, *written keeps the bytes of the packets already sent.
  constexpr int kPiece = static_cast<int>(packetsock::kMaxPacket) - 1;
  while (*written < count) {
    const int n = std::min(kPiece, count - *written);
    std::vector<std::byte> packet{rw::kSerialData};
    packet.insert(packet.end(), bytes + *written, bytes + *written + n);
    if (link_.Send(packet) != 0) {
      gone_ = true;
      return EIO;
    }
    *written += n;
  }
  return 0;
}

int ReceiverDevice::InputCount(int* count) {
  *count = 0;
  if (!link_.Valid()) return EBADF;
  std::lock_guard lock(m_);
  TakeArrived();
  if (input_.empty() && gone_) return EIO;
  *count = static_cast<int>(input_.size());
  return 0;
}

int ReceiverDevice::ModemStatus(unsigned* lines) {
  *lines = 0;
  if (!link_.Valid()) return EBADF;
  std::lock_guard lock(m_);
  TakeArrived();
  // Unlike Read, this fails as soon as the receiver is gone, even with bytes still queued.
  if (gone_) return EIO;
  *lines = lines_;
  return 0;
}

int ReceiverDevice::WaitEvents(unsigned* events) {
  *events = 0;
  if (!link_.Valid()) return EBADF;
  std::vector<bool> ready;
  for (;;) {
    {
      std::lock_guard lock(m_);
      TakeArrived();
      if (gone_) {
        if (goneReported_) return EIO;
        goneReported_ = true;
        *events = evRxChar | evError;
        return 0;
      }
      // As a tty: waiting bytes are reported again once the program read
      // some; bytes it leaves alone only when more arrive.
      const std::size_t queued = input_.size();
      // Example: 5 bytes arrive and are reported, so reportedCount_ is 5. A later wait with those
      // 5 still queued and no read reports nothing. Three more arriving (8 > 5), or any read that
      // leaves bytes, reports them again.
      const bool unread = queued > 0 && !readSinceReport_ && queued <= reportedCount_;
      if (queued > 0 && !unread) {
        readSinceReport_ = false;
        reportedCount_ = queued;
        *events |= evRxChar;
      }
      if (queued < reportedCount_) reportedCount_ = queued;
      *events |= ChangeEventsOf(changed_);
      changed_ = 0;
      if (*events) return 0;
    }
    const int fds[] = {link_.Descriptor(), waker_.Descriptor()};
    if (int err = packetsock::WaitReadable(fds, -1, &ready)) return err;
    // An Interrupt ends the wait with 0 and no events, and draining the waker lets the next wait
    // block again. A readable link loops back to take the packets.
    if (ready[1]) {
      waker_.Drain();
      return 0;
    }
  }
}

void ReceiverDevice::Interrupt() { waker_.Wake(); }

void ReceiverDevice::Close() { link_.Close(); }

QStringList SimulatedReceiverPorts() {
  try {
    if (packetsock::IsSocketFile(runtimedir::File(rw::kSerialEndpoint)))
      return {QString::fromLatin1(rw::kSerialPortName)};
  } catch (const std::runtime_error&) {
    // No usable runtime directory: no receiver can be reached through it.
  }
  return {};
}

}  // namespace comport
