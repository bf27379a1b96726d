#pragma once
// The simulated receiver's serial endpoint as a serial device. The endpoint
// is a packet socket in the per-user runtime directory; it carries the bytes
// both ways, the receiver's modem lines (CTS, DSR, RLSD, Ring) and the line
// settings the port applied, so the receiver hears the port only at its own
// 19200 8N1. One port at a time holds the receiver; a second open fails with
// EBUSY, an open while no receiver runs with ENOENT.
//
// Received packets are taken into an input queue by whichever call comes
// first (a wait, a read, a count or a line query), under one lock. A
// receiver that ends under an open port is a device gone: reported once as
// evRxChar|evError, then every call fails with EIO.

#include <QString>
#include <QStringList>
#include <deque>
#include <mutex>
#include <vector>

#include "ComDevice.h"
#include "PacketSocket.h"

namespace comport {

class ReceiverDevice : public ComDevice {
 public:
  // How long an open waits for the receiver's greeting.
  static constexpr int kGreetingMs = 3000;

  ReceiverDevice();
  ~ReceiverDevice() override;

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
  // Takes every packet that waits; with m_ held.
  void TakeArrived();
  int Take(const std::vector<std::byte>& packet);

  packetsock::Connection link_;
  packetsock::Waker waker_;
  std::mutex m_;
  std::deque<unsigned char> input_;
  unsigned lines_ = 0;          // ModemLine bits
  unsigned changed_ = 0;        // lines that changed since the last report
  bool gone_ = false;
  bool goneReported_ = false;
  bool readSinceReport_ = true;
  std::size_t reportedCount_ = 0;
};

// The port names under which the running simulated receiver is reached:
// "Simulated receiver" while its serial endpoint is published, else none.
QStringList SimulatedReceiverPorts();

}  // namespace comport
