#pragma once
// The real backend: a serial tty through termios.
//
// The port name is a device path ("/dev/ttyUSB0"); a bare name ("ttyS0") is
// looked up under /dev. The open is exclusive: flock keeps our own programs
// off a held port and TIOCEXCL keeps other non-root openers off it.
//
// Input is waited for with poll() on the descriptor and a wake-up eventfd, so
// Interrupt() ends a wait at once.
//
// Modem lines. The wait reads them (TIOCMGET, and the change counters
// TIOCGICOUNT, which name each line that moved, so a pulse shorter than a
// look is still reported) every kLinePollMs. Where the device supports
// TIOCMIWAIT (UARTs, most USB adapters) a line watcher thread sits in it
// besides and wakes the wait on every change, so most changes show at once.
// TIOCMIWAIT takes the counters as it is entered: a change in the instant
// between two of its calls wakes nobody, and only the next look finds it,
// which is why the looks go on while the watcher waits. The watcher is woken
// for closing by a signal, since closing the descriptor does not end
// TIOCMIWAIT. Where TIOCMIWAIT fails at once (ENOTTY, EINVAL), or returns
// again and again with nothing changed, the watcher ends and the looks alone
// remain. A tty without modem lines (a pseudo-terminal) reports them all
// off, and its wait then sleeps in poll() alone.
//
// A hang-up (adapter pulled out, pty peer closed) is reported once as
// evRxChar|evError; from then on every call fails with EIO.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ComDevice.h"
#include "ModemLines.h"

namespace comport {

class TermiosDevice : public ComDevice {
 public:
  // How often a wait reads the modem lines: the longest a change waits to
  // be reported when no line watcher saw it.
  static constexpr int kLinePollMs = 50;
  // TIOCMIWAIT returns with nothing changed this many times in a row: the
  // driver does not really wait, and polling takes over.
  static constexpr int kIdleWakeLimit = 3;
  // How often a wait looks for more input while unread bytes sit in the queue.
  static constexpr int kGrowthPollMs = 10;

  explicit TermiosDevice(ModemLineIo& lines = RealModemLineIo());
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

  // Whether a line watcher waits in TIOCMIWAIT now.
  bool WatchingLines() const { return watching_; }

  // The device path a port name opens.
  static QString DevicePath(const QString& port);

 private:
  int ReadLines(unsigned* lines);
  unsigned LineEvents(unsigned now);
  void StartLineWatcher();
  void WatchLines();
  void StopLineWatcher();
  void WakeForLines();

  ModemLineIo& io_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> hasModemLines_{true};
  unsigned lastLines_ = 0;           // event thread only, after Open
  bool haveCounts_ = false;          // event thread only, after Open
  LineCounts lastCounts_;            // event thread only, after Open

  // The line watcher.
  int lineFd_ = -1;  // it signals a change here
  std::thread watcher_;
  std::atomic<bool> watching_{false};
  std::atomic<bool> stopWatching_{false};
  std::mutex watcherMutex_;
  std::condition_variable watcherEnded_;
  bool watcherDone_ = false;  // guarded by watcherMutex_

  std::atomic<bool> gone_{false};
  bool goneReported_ = false;        // event thread only
  std::atomic<bool> readSinceReport_{true};
  int reportedCount_ = 0;            // event thread only
  Timeouts timeouts_;
};

}  // namespace comport
