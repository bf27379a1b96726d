#pragma once
// TComPort: the serial port component the writer talks to the receiver with.
//
// Opening, in this order: open the device exclusively ("Unable to open com
// port"); count as connected; apply queue sizes, line settings, time-outs (on
// failure close again and raise that step's error); start the event thread;
// report the connection line on; raise OnAfterOpen; report CTS, DSR, RLSD with
// their present state.
// Closing, in this order: report CTS, DSR, RLSD off; stop the event thread and
// wait for it; close the device; report the connection line off; raise
// OnAfterClose.
//
// While open, the event thread waits on the device and hands each wake-up's
// events to the UI thread with a blocking queued call, in this order: line
// error, received characters (OnRxChar), transmit empty, break, ring, CTS,
// DSR, event character, RLSD, input 80% full.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "ComDevice.h"
#include "EComPort.h"

namespace comport {

class TComLed;

class TComPort : public QObject {
  Q_OBJECT
 public:
  explicit TComPort(QObject* parent = nullptr);
  ~TComPort() override;  // closes the port when still open

  // The backend used by the next Open; defaults to the termios device.
  void SetDeviceFactory(DeviceFactory factory);

  QString Port() const { return port_; }
  // Setting another name while open closes and reopens the port.
  void SetPort(const QString& port);
  bool Connected() const { return connected_; }

  LineSettings Settings;
  Timeouts PortTimeouts;
  int InputSize = 1024;
  int OutputSize = 1024;

  void Open();   // raises EComPort
  void Close();  // does nothing when closed

  // Reads up to `count` waiting bytes; returns the number read. Raises
  // EComPort("ReadFile function failed ...").
  int Read(void* buffer, int count);
  // Writes the bytes and returns when done, with the number written. Raises
  // EComPort("WriteFile function failed ...").
  int Write(const void* buffer, int count);

  std::function<void(QObject* sender)> OnAfterOpen;
  std::function<void(QObject* sender)> OnAfterClose;
  std::function<void(QObject* sender, int count)> OnRxChar;

  // LEDs bound to this port (TComLed registers itself).
  void AttachLed(TComLed* led);
  void DetachLed(TComLed* led);

 private:
  class EventThread;
  void ReportLines(bool present);
  void StopEventThread();

  QString port_ = QStringLiteral("COM1");
  bool connected_ = false;
  DeviceFactory factory_;
  std::unique_ptr<ComDevice> device_;
  std::vector<TComLed*> leds_;
};

}  // namespace comport
