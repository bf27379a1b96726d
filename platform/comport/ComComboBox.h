#pragma once
// TComComboBox: a drop-down list of port names bound to a TComPort.
// Automatic apply is off: picking an entry records it; ApplySettings sets it.

#include <QComboBox>

namespace comport {

class TComPort;

class TComComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TComComboBox(QWidget* parent = nullptr);
  void SetComPort(TComPort* port) { port_ = port; }
  TComPort* ComPort() const { return port_; }
  // Sets Port of the bound port to the picked name.
  void ApplySettings();
  QString Text() const { return currentIndex() < 0 ? QString() : currentText(); }
  int ItemIndex() const { return currentIndex(); }
  // Setting the index from code raises no change event; an index outside the
  // list selects nothing.
  void SetItemIndex(int index);

 private:
  TComPort* port_ = nullptr;
};

}  // namespace comport
