#include "ComComboBox.h"

#include <QSignalBlocker>

#include "ComPort.h"

namespace comport {

TComComboBox::TComComboBox(QWidget* parent) : QComboBox(parent) { setEditable(false); }

void TComComboBox::ApplySettings() {
  if (port_) port_->SetPort(Text());
}

void TComComboBox::SetItemIndex(int index) {
  QSignalBlocker block(this);
  setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

}  // namespace comport
