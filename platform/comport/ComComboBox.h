#pragma once
// TComComboBox: a drop-down list of port names bound to a TComPort.
// Automatic apply is off: picking an entry records it; ApplySettings sets it.

#include <QComboBox>
#include <QPointer>
#include <functional>

namespace comport {

class TComPort;

class TComComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TComComboBox(QWidget* parent = nullptr);
  void SetComPort(TComPort* port);
  TComPort* ComPort() const;
  // Sets Port of the bound port to the picked name (nothing picked: nothing
  // changes).
  void ApplySettings();
  QString Text() const { return currentIndex() < 0 ? QString() : currentText(); }
  int ItemIndex() const { return currentIndex(); }
  // Setting the index from code raises no change event; an index outside the
  // list selects nothing.
  void SetItemIndex(int index);

  // Raised when the user picks an entry other than the one picked before (or
  // set through SetItemIndex); run through win::Guarded.
  std::function<void(QObject* sender)> OnChange;

 private:
  QPointer<TComPort> port_;
  int picked_ = -1;
};

}  // namespace comport
