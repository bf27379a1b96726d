#pragma once
// The real backend: a serial tty through termios.
//
// The port name is a device path ("/dev/ttyUSB0"); a bare name ("ttyS0") is
// looked up under /dev. The open is exclusive: flock keeps our own programs
// off a held port and TIOCEXCL keeps other non-root openers off it.
//
// Input is waited for with poll() on the descriptor and a wake-up eventfd, so
// Interrupt() ends a wait at once. Modem-line changes are found by reading
// TIOCMGET at a short interval while a wait runs; a tty without modem lines (a
// pseudo-terminal) reports them all off, and its wait then sleeps in poll()
// alone. A hang-up (adapter pulled out, pty peer closed) is reported once as
// evRxChar|evError; from then on every call fails with EIO.

#include <atomic>

#include "ComDevice.h"

namespace comport {

class TermiosDevice : public ComDevice {
 public:
  // How often a wait reads the modem lines.
  static constexpr int kLinePollMs = 50;
  // How often a wait looks for more input while unread bytes sit in the queue.
  static constexpr int kGrowthPollMs = 10;

  TermiosDevice();
  ~TermiosDevice() override;

  int Open(const QString& port) override;
  int SetupQueues(int inputSize, int outputSize) override;
  int SetLineSettings(const LineSettings& settings) override;
  int SetTimeouts(const Timeouts& timeouts) override;
  int Read(void* buffer, int count, int* got) override;
  int Write(const void* buffer, int count, int* written) override;
  int InputCount(int* count) override;
  int ModemStatus(unsigned* lines) override;
  int WaitEvents(unsigned* events) override;
  void Interrupt() override;
  void Close() override;

  // The descriptor, for tests that read the applied settings back.
  int Descriptor() const { return fd_; }

  // The device path a port name opens.
  static QString DevicePath(const QString& port);

 private:
  int ReadLines(unsigned* lines);
  unsigned LineEvents(unsigned now);

  int fd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> hasModemLines_{true};
  unsigned lastLines_ = 0;           // event thread only, after Open
  std::atomic<bool> gone_{false};
  bool goneReported_ = false;        // event thread only
  std::atomic<bool> readSinceReport_{true};
  int reportedCount_ = 0;            // event thread only
  Timeouts timeouts_;
};

}  // namespace comport
