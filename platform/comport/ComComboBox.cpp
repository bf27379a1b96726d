/*
 * Only the user's picks that differ from the recorded index raise OnChange; SetItemIndex changes
 * the selection silently and records it, so picking that same entry afterwards stays quiet.
 */
#include "ComComboBox.h"

#include <QSignalBlocker>

#include "ComPort.h"
#include "WinApi.h"

namespace comport {

TComComboBox::TComComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  // Only the user's picks count; filling the list from code raises nothing.
  connect(this, &QComboBox::activated, this, [this](int index) {
    if (index == picked_) return;
    picked_ = index;
    if (OnChange) win::Guarded([this] { OnChange(this); });
  });
}

void TComComboBox::SetComPort(TComPort* port) { port_ = port; }
TComPort* TComComboBox::ComPort() const { return port_.data(); }

void TComComboBox::ApplySettings() {
  if (port_ && currentIndex() >= 0) port_->SetPort(Text());
}

void TComComboBox::SetItemIndex(int index) {
  QSignalBlocker block(this);
  setCurrentIndex(index >= 0 && index < count() ? index : -1);
  // Recorded so that a pick of this same entry raises nothing.
  picked_ = currentIndex();
}

}  // namespace comport
