#pragma once
// The writer window with an open scripted port and the in-process window
// system, for driving writes.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "FakeWindows.h"
#include "TestTime.h"
#include "WriterFixture.h"

inline const QByteArray kStartString("AT\r");
inline const QByteArray kFreezeAck("\x02S000,0\x03");
inline const QByteArray kCodeGeneration("\x02" "C046,");
inline const QByteArray kFlashUpdate("\x02" "C042,5\x03");
inline const QByteArray kFirmwareUpdate("\x02" "C246,2\x03");
inline const QByteArray kEepromUpdate("\x02" "C043,5\x03");
inline const QByteArray kCleanup("\x02" "C044,2\x03");
inline const QByteArray kFreezePair = QByteArray(kFreezeString1) + QByteArray(kFreezeString2);

inline const char kFreezeHint[] =
    "You turned on receiver but the software don't freeze it. If you want to freeze it next "
    "time you turn on without selecting a file, select the option \"Always freeze\" from "
    "configuration...";
inline const char kFrozenNoFile[] =
    "Now your receiver is freeze. Select a file to download and when ready push the program "
    "button...";
inline const char kWriteDone[] = "Now your receiver can start a new download...";
inline const char kDelayHint[] =
    "Something goes wrong on writing data: maybe increase \"Send comand delay\"...";
inline const char kWatchdogLine[] =
    "Receiver cannot continue download. Check cable connection and return receiver on...";

// Polls the event loop until `done` holds or `ms` (stretched) have passed.
template <class F>
bool WaitFor(F done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > testtime::Ms(ms)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

class WriteFixture : public WriterFixture {
 protected:
  void SetUp() override {
    WriterFixture::SetUp();
    win::SetWindowSystem(&windows);
    endLoader = [this](win::HWND loader) { windows.End(loader); };
    Ui().Spin1->setValue(0);
    OpenPort();
  }
  void TearDown() override {
    WriterFixture::TearDown();  // the form goes first: its close may talk to the loader
    win::SetWindowSystem(nullptr);
  }

  // The receiver sends `bytes`; returns once the port has handed them over.
  void Receive(const QByteArray& bytes) {
    line->Feed(bytes);
    ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; })) << "bytes not taken";
  }

  void ChooseFile(std::int32_t kind, const QString& path) {
    form->FileKind = kind;
    form->OpenDialogFileName = path;
  }

  // The receiver is frozen and the buttons are on, with a file chosen.
  void Ready(std::int32_t kind, const QString& path = QStringLiteral("/img/image.bin")) {
    ChooseFile(kind, path);
    form->EnableWriteButtons();
  }

  // The receiver starts over while the Firmware page is shown: its FLASH
  // write begins there, and that page's toolbar stays usable, its buttons on
  // from the write before. The hand-over is done.
  void FlashWriteBegunOnFirmwarePage(const QString& path) {
    Ui().CheckBox3->setChecked(false);
    Ready(fkFlash, path);
    ShowPage(1);
    Receive(kStartString);
    Receive(kFreezeAck);
    ASSERT_EQ(form->WriterState, wsWriting);
    ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  }

  // A FLASH write whose receiver restarted: that write never ended, its
  // loader stays open, and the write buttons are usable again. Its loader's
  // window lands in `former`.
  void LeaveAWriteWhoseReceiverRestarted(win::HWND& former) {
    Ui().ToolButton16->click();
    ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
    former = form->CompanionWnd;
    Receive(kStartString);
    form->EnableWriteButtons();
  }

  // Runs `act` once, inside the first call of the window system named `what`
  // with `message` (and, when `window` is not 0, to that window); true once
  // it ran. Cleared by setting windows.onCall to null.
  std::shared_ptr<bool> ActInsideCall(std::string what, unsigned message, win::HWND window,
                                      std::function<void()> act) {
    auto acted = std::make_shared<bool>(false);
    windows.onCall = [=](const FakeWindows::Call& call) {
      if (call.what != what || call.message != message) return;
      if (window != 0 && call.window != window) return;
      if (!std::exchange(*acted, true)) act();
    };
    return acted;
  }

  // The watchdog's time is up.
  void ExpireWatchdog() {
    ASSERT_TRUE(form->Timer2->isActive());
    QTimerEvent tick(form->Timer2->timerId());
    QCoreApplication::sendEvent(form->Timer2, &tick);
  }

  QByteArray Written() { return line->TakeWritten(); }

  bool WriteButtonsEnabled(bool enabled) {
    for (QToolButton* b : {Ui().ToolButton16, Ui().ToolButton17, Ui().ToolButton18,
                           Ui().ToolButton19, Ui().ToolButton24, Ui().ToolButton28})
      if (b->isEnabled() != enabled) return false;
    return true;
  }

  std::vector<TColor> Colours(int page) {
    std::vector<TColor> out;
    for (int i = 0; i < form->Log(page).Count(); ++i) out.push_back(form->Log(page).LineColor(i));
    return out;
  }

  FakeWindows windows;
};
