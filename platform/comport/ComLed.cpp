/*
 * Paints a round LED whose colour comes from Kind, bright while the port last reported it on and
 * darkened otherwise; the LED registers with its port so the port's reports reach it, and
 * unregisters when rebound or destroyed.
 */
#include "ComLed.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRadialGradient>

#include "ComPort.h"
#include "WinApi.h"

namespace comport {
namespace {

QColor OnColor(TLedKind kind) {
  switch (kind) {
    case TLedKind::lkBlueLight: return QColor(0x30, 0x60, 0xff);
    case TLedKind::lkRedLight: return QColor(0xff, 0x20, 0x20);
    case TLedKind::lkYellowLight: return QColor(0xff, 0xe0, 0x20);
    case TLedKind::lkPurpleLight: return QColor(0xc0, 0x30, 0xe0);
    case TLedKind::lkGreenLight: return QColor(0x20, 0xe0, 0x40);
  }
  // Reached only for a Kind value outside the enumerators.
  return Qt::gray;
}

}  // namespace

TComLed::TComLed(QWidget* parent) : QWidget(parent) { setFixedSize(25, 25); }

TComLed::~TComLed() { SetComPort(nullptr); }

void TComLed::SetComPort(TComPort* port) {
  if (port_) port_->DetachLed(this);
  port_ = port;
  if (port_) port_->AttachLed(this);
}

TComPort* TComLed::ComPort() const { return port_.data(); }

QColor TComLed::LitColor() const {
  const QColor on = OnColor(Kind);
  // darker(300) shows the off state at a third of the on brightness.
  return state_ == TLedState::lsOn ? on : on.darker(300);
}

void TComLed::Report(TLedState state) {
  state_ = state;
  update();
  if (OnChange) win::Guarded([&] { OnChange(this, state); });
  QCoreApplication::processEvents();
}

void TComLed::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
  // The highlight sits a fifth of the size up and left of centre, with a radius of two thirds of
  // the width.
  QRadialGradient g(r.center() - QPointF(r.width() / 5, r.height() / 5), r.width() / 1.5);
  const QColor c = LitColor();
  g.setColorAt(0, c.lighter(state_ == TLedState::lsOn ? 160 : 120));
  g.setColorAt(1, c);
  p.setPen(QPen(Qt::darkGray, 1));
  p.setBrush(g);
  p.drawEllipse(r);
}

}  // namespace comport
