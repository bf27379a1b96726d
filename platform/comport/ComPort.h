#pragma once
// TComPort: the serial port component the writer talks to the receiver with.
//
// Opening, in this order: open the device exclusively ("Unable to open com
// port"; an empty port name fails with 2, as a missing port, before any
// device is made); count as connected; apply queue sizes, line settings, time-outs (on
// failure close again and raise that step's error); start the event thread;
// report the connection line on; raise OnAfterOpen; report CTS, DSR, RLSD with
// their present state ("GetCommModemStatus function failed" out of Open when
// the lines cannot be read; the port then stays open).
// Closing, in this order: report CTS, DSR, RLSD off; stop the event thread and
// wait for it; close the device; report the connection line off; raise
// OnAfterClose.
//
// While open, the event thread waits on the device and hands each wake-up's
// events to the UI thread, then waits until they were handled. They run in
// this order: line error, received characters (OnRxChar), transmit empty,
// break, ring, CTS, DSR, event character, RLSD, input 80% full. A line change
// reports the line's present state to its LEDs. Each handler runs through
// win::Guarded, so a throwing handler reaches the error display and the
// thread goes on.
//
// Close() tells the event thread to stop before it waits for it: from then on
// the thread waits for the UI thread no more, so the two never deadlock, and
// a hand-off that the thread had already sent runs before the device closes.
// Close may also be called from inside a handler that the event thread
// delivered, or from a modal loop inside one. Received
// characters still arrive while the port closes; line changes do not, since
// the closing has reported the lines off.
//
// All calls belong to the UI thread.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "ComDevice.h"
#include "EComPort.h"

namespace win {
class UiQueue;
}

namespace comport {

class TComLed;
enum class TLedSignal;
enum class TLedState;

class TComPort : public QObject {
  Q_OBJECT
 public:
  explicit TComPort(QObject* parent = nullptr);
  ~TComPort() override;  // closes the port when still open

  // The backend used by the next Open; empty means the system device for
  // the port name (MakeSystemDevice).
  void SetDeviceFactory(DeviceFactory factory);

  QString Port() const { return port_; }
  // Setting another name while open closes and reopens the port.
  void SetPort(const QString& port);
  bool Connected() const { return connected_; }

  LineSettings Settings;
  Timeouts PortTimeouts;
  int InputSize = 1024;
  int OutputSize = 1024;

  void Open();   // raises EComPort; does nothing when open
  void Close();  // does nothing when closed

  // Reads up to `count` waiting bytes; returns the number read. Raises
  // EComPort("ReadFile function failed ...").
  int Read(void* buffer, int count);
  // Writes the bytes and returns when done, with the number written. Raises
  // EComPort("WriteFile function failed ...").
  int Write(const void* buffer, int count);
  // Bytes that wait in the input queue; raises like Read.
  int InputCount();

  std::function<void(QObject* sender)> OnAfterOpen;
  std::function<void(QObject* sender)> OnAfterClose;
  // Raised with the number of bytes waiting, only when at least one waits.
  std::function<void(QObject* sender, int count)> OnRxChar;

  // LEDs bound to this port (TComLed registers itself).
  void AttachLed(TComLed* led);
  void DetachLed(TComLed* led);

 private:
  struct Session;
  // Event thread: asks the UI thread to run DeliverFromEventThread.
  void PostToUiThread();
  void DeliverFromEventThread();
  void RunEventThread(std::shared_ptr<Session> session);
  void RunHandoff(const std::shared_ptr<Session>& session);
  void DispatchEvents(const std::shared_ptr<Session>& session, unsigned events);
  bool Current(const std::shared_ptr<Session>& session) const;
  void ReportPresentLine(TLedSignal signal, unsigned line);
  void Report(TLedSignal signal, TLedState state);
  void StopEventThread();

  QString port_ = QStringLiteral("COM1");
  bool connected_ = false;
  bool closing_ = false;
  DeviceFactory factory_;
  std::shared_ptr<Session> session_;
  std::vector<TComLed*> leds_;
  // Made on the UI thread; the event thread only posts to it.
  std::unique_ptr<win::UiQueue> uiQueue_;
};

}  // namespace comport
