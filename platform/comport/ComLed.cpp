#include "ComLed.h"

#include <QCoreApplication>

#include "ComPort.h"

namespace comport {

TComLed::TComLed(QWidget* parent) : QWidget(parent) { setFixedSize(25, 25); }

TComLed::~TComLed() { SetComPort(nullptr); }

void TComLed::SetComPort(TComPort* port) {
  if (port_) port_->DetachLed(this);
  port_ = port;
  if (port_) port_->AttachLed(this);
}

void TComLed::Report(TLedState state) {
  state_ = state;
  update();
  if (OnChange) OnChange(this, state);
  QCoreApplication::processEvents();
}

}  // namespace comport
