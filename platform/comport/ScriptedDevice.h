#pragma once
// A scripted serial device for tests: the test feeds bytes and line changes in,
// reads what the program wrote, and makes chosen calls fail.
//
// Shared state lives in a ScriptedLine that outlives the device, so a test can
// keep scripting across opens and closes (the port makes a fresh device per
// Open through the factory).

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ComDevice.h"

namespace comport {

class ScriptedLine {
 public:
  enum class Call { Open, SetupQueues, SetLineSettings, SetTimeouts, Read, Write, ModemStatus };

  // Bytes the device will deliver; raises evRxChar for the event thread.
  void Feed(const QByteArray& bytes);
  // Sets the modem lines (ModemLine bits) and raises the change events of the
  // lines that changed.
  void SetLines(unsigned lines);
  // Raises the change event of `line` without changing it (a glitch).
  void PulseLine(unsigned line);
  // The next call of that kind fails with `err` (errno); `times` calls in a row.
  void FailNext(Call call, int err, int times = 1);
  // The device goes away under an open port (a USB adapter pulled out): the
  // event wait reports it once, then every call fails with EIO and opening
  // fails with ENOENT until PlugIn().
  void Unplug();
  void PlugIn();
  // Bytes waiting in the input queue.
  int Pending() const;
  // Whether events were raised that the event thread has not taken yet.
  bool EventsWaiting() const;

  QByteArray Written() const;   // everything written since the last TakeWritten
  QByteArray TakeWritten();
  std::vector<QByteArray> Writes() const;  // one entry per Write call
  QString OpenedPort() const;
  int OpenCount() const;
  bool IsOpen() const;
  LineSettings AppliedSettings() const;

 private:
  friend class ScriptedDevice;
  int TakeFailure(Call call);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  QByteArray input_;
  QByteArray written_;
  std::vector<QByteArray> writes_;
  unsigned lines_ = 0;
  unsigned pendingEvents_ = 0;
  bool interrupted_ = false;
  bool gone_ = false;
  bool goneReported_ = false;
  bool open_ = false;
  int openCount_ = 0;
  QString openedPort_;
  LineSettings settings_;
  std::map<Call, std::pair<int, int>> failures_;  // call -> (errno, remaining)
};

class ScriptedDevice : public ComDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<ScriptedLine> line) : line_(std::move(line)) {}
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

 private:
  std::shared_ptr<ScriptedLine> line_;
};

// A factory that hands out ScriptedDevices over one shared line.
DeviceFactory ScriptedFactory(std::shared_ptr<ScriptedLine> line);

}  // namespace comport
