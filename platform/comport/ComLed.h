#pragma once
// TComLed: a line-state LED bound to a TComPort.
//
// The port reports the LED's line to it (LedSignal); every report sets State,
// raises OnChange (also when the state stays the same) and then lets the UI
// thread handle the events that wait, among them a hand-off of the port's
// event thread.

#include <QPointer>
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
  TComPort* ComPort() const;
  TLedSignal LedSignal = TLedSignal::lsConn;
  TLedKind Kind = TLedKind::lkBlueLight;
  TLedState State() const { return state_; }

  // Raised on every report, also when the state stays the same; run through
  // win::Guarded, so a throwing handler reaches the error display.
  std::function<void(QObject* sender, TLedState state)> OnChange;

  // Called by the port: set the state, raise OnChange, then let the UI thread
  // handle the window messages that wait.
  void Report(TLedState state);

  // The colour the LED shows now.
  QColor LitColor() const;

  QSize sizeHint() const override { return {25, 25}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<TComPort> port_;
  TLedState state_ = TLedState::lsOff;
};

}  // namespace comport
