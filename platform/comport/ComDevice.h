#pragma once
// The backend contract of the serial port stand-in.
//
// A ComDevice is one open serial device. TComPort owns exactly one while it is
// connected and calls it from two threads: the UI thread (Open, the setup
// calls, Read, Write, ModemStatus, Close) and the port's event thread
// (WaitEvents). Interrupt() may be called from any thread.
//
// Every call returns 0 on success or a positive errno value on failure; that
// number is what the " (win error code: %d)" suffix of EComPort shows.
//
// TComPort guarantees: the setup calls, Read, Write, InputCount and
// ModemStatus only between a successful Open and Close; WaitEvents only while
// open, from one thread at a time; Close only after the event thread ended.
// A backend may refuse any setting it cannot honour with EINVAL.

#include <QString>
#include <functional>
#include <memory>

namespace comport {

struct LineSettings {
  int baudRate = 19200;
  int dataBits = 8;
  char parity = 'N';  // 'N', 'O', 'E'
  int stopBits = 1;
  bool dtrOn = true;  // DTR and RTS raised while open (input handshake)
  bool rtsOn = true;
  bool outCtsFlow = false;
  bool outDsrFlow = false;
  bool xonXoffOut = false;
  bool xonXoffIn = false;
};

struct Timeouts {
  // A read returns at once with what waits.
  int readInterval = -1;
  int readTotalMultiplier = 0;
  int readTotalConstant = 0;
  // A write may take 100 ms per byte plus 1000 ms.
  int writeTotalMultiplier = 100;
  int writeTotalConstant = 1000;
};

// Modem input lines, as ModemStatus reports them.
enum ModemLine : unsigned {
  kLineCTS = 1u << 0,
  kLineDSR = 1u << 1,
  kLineRing = 1u << 2,
  kLineRLSD = 1u << 3,
};

// Port events, as WaitEvents reports them (the ten events the port watches).
enum PortEvent : unsigned {
  evRxChar = 1u << 0,
  evRxFlag = 1u << 1,
  evTxEmpty = 1u << 2,
  evCTS = 1u << 3,
  evDSR = 1u << 4,
  evRLSD = 1u << 5,
  evBreak = 1u << 6,
  evError = 1u << 7,
  evRing = 1u << 8,
  evRx80Full = 1u << 9,
};

// The change events of the given modem lines.
constexpr unsigned ChangeEventsOf(unsigned lines) {
  unsigned events = 0;
  if (lines & kLineCTS) events |= evCTS;
  if (lines & kLineDSR) events |= evDSR;
  if (lines & kLineRLSD) events |= evRLSD;
  if (lines & kLineRing) events |= evRing;
  return events;
}

class ComDevice {
 public:
  virtual ~ComDevice() = default;

  // Opens the named device for reading and writing, exclusively: a device that
  // another program holds fails (EBUSY).
  virtual int Open(const QString& port) = 0;
  virtual int SetupQueues(int inputSize, int outputSize) = 0;
  virtual int SetLineSettings(const LineSettings& settings) = 0;
  virtual int SetTimeouts(const Timeouts& timeouts) = 0;

  // Reads up to `count` bytes that wait; never blocks. `*got` is the number read.
  // A device that has gone away fails (EIO or ENXIO), it never reads 0 for ever.
  virtual int Read(void* buffer, int count, int* got) = 0;
  // Writes all `count` bytes (or fails); `*written` is the number written.
  virtual int Write(const void* buffer, int count, int* written) = 0;
  // Bytes that wait in the input queue.
  virtual int InputCount(int* count) = 0;
  // Present state of the modem lines; a device without modem lines (a
  // pseudo-terminal) reports them all off and succeeds.
  virtual int ModemStatus(unsigned* lines) = 0;

  // Blocks the event thread until at least one event occurred or Interrupt()
  // was called; `*events` holds the PortEvent bits (0 after an interrupt).
  // evRxChar means bytes arrived that were not reported yet, or bytes still
  // wait after the program read some; bytes the program leaves unread are not
  // reported again until more arrive. A line change event names a line whose
  // state changed (or pulsed) since the last report.
  // Must not spin: a device that has gone away reports evRxChar|evError once
  // (so the program's read finds the failure) and then fails with its errno.
  virtual int WaitEvents(unsigned* events) = 0;
  // Wakes a blocked WaitEvents promptly; safe from any thread.
  virtual void Interrupt() = 0;

  virtual void Close() = 0;
};

// Makes a fresh, unopened device for a port name.
using DeviceFactory = std::function<std::unique_ptr<ComDevice>(const QString& port)>;

}  // namespace comport
