#pragma once
// TComLed: a line-state LED bound to a TComPort.
// (Skeleton: the serial-port work fills in drawing and the port's reports.)

#include <QWidget>
#include <functional>

namespace comport {

class TComPort;

enum class TLedSignal { lsConn, lsCTS, lsDSR, lsRing, lsRLSD };
enum class TLedKind { lkBlueLight, lkRedLight, lkYellowLight, lkPurpleLight, lkGreenLight };
enum class TLedState { lsOff, lsOn };

class TComLed : public QWidget {
  Q_OBJECT
 public:
  explicit TComLed(QWidget* parent = nullptr);
  ~TComLed() override;

  void SetComPort(TComPort* port);
  TComPort* ComPort() const { return port_; }
  TLedSignal LedSignal = TLedSignal::lsConn;
  TLedKind Kind = TLedKind::lkBlueLight;
  TLedState State() const { return state_; }

  // Raised on every report, also when the state stays the same.
  std::function<void(QObject* sender, TLedState state)> OnChange;

  // Called by the port: set the state, raise OnChange, then let the UI thread
  // handle the window messages that wait.
  void Report(TLedState state);

 private:
  TComPort* port_ = nullptr;
  TLedState state_ = TLedState::lsOff;
};

}  // namespace comport
