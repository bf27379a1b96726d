/*
 * Binds the fifteen line LEDs and the port Dec to the form, and turns port and receiver events
 * into log lines and ledger notes. Opening or closing Dec calls DecAfterOpen or DecAfterClose,
 * which write to all three page logs and record a port change. The first panel's DSR and RLSD LEDs
 * signal a receiver turning on or off, and each change disables the write buttons. The three
 * toggle buttons open or close the port together and enable or disable the file buttons with it.
 * CheckFrozen runs after an open and enables writing only if the ledger's ticket outlives its
 * question.
 */
#include <QToolButton>
#include <array>

#include "ComComboBox.h"
#include "ComLed.h"
#include "ComPort.h"
#include "ImageList.h"
#include "SDIMain.h"
#include "ui_SDIMain.h"

using comport::TLedKind;
using comport::TLedSignal;
using comport::TLedState;

namespace {
constexpr TColor kPortLineColor = 0x0000FF;  // red

// The array's order groups the LEDs into panels of five, so ComLed1 to ComLed5 form the first
// panel.
std::array<comport::TComLed*, 15> AllLeds(Ui::TMardelForm* ui) {
  return {ui->ComLed1,  ui->ComLed2,  ui->ComLed3,  ui->ComLed4,  ui->ComLed5,
          ui->ComLed6,  ui->ComLed7,  ui->ComLed8,  ui->ComLed9,  ui->ComLed10,
          ui->ComLed11, ui->ComLed12, ui->ComLed13, ui->ComLed14, ui->ComLed15};
}
}  // namespace

void TMardelForm::WirePortHandlers() {
  // Each panel: Connection, CTS, DSR, Ring, RLSD.
  const TLedSignal lineSignals[] = {TLedSignal::lsConn, TLedSignal::lsCTS, TLedSignal::lsDSR,
                                TLedSignal::lsRing, TLedSignal::lsRLSD};
  const TLedKind kinds[] = {TLedKind::lkBlueLight, TLedKind::lkRedLight, TLedKind::lkYellowLight,
                            TLedKind::lkPurpleLight, TLedKind::lkGreenLight};
  const auto leds = AllLeds(ui);
  for (size_t i = 0; i < leds.size(); ++i) {
    // i % 5 repeats the same signal and colour in each panel. For example, ComLed8 (i = 7) gets
    // lsDSR and lkYellowLight.
    leds[i]->LedSignal = lineSignals[i % 5];
    leds[i]->Kind = kinds[i % 5];
    leds[i]->SetComPort(Dec);
  }
  // ComLed3 is the first panel's DSR LED (i = 2) and ComLed5 its RLSD LED (i = 4). Only these two
  // report changes.
  ui->ComLed3->OnChange = [this](QObject* sender, TLedState state) {
    win::Guarded([&] { ComLed3Change(sender, state); });
  };
  ui->ComLed5->OnChange = [this](QObject* sender, TLedState state) {
    win::Guarded([&] { ComLed5Change(sender, state); });
  };

  for (QToolButton* toggle : {ui->ToolButton1, ui->ToolButton5, ui->ToolButton9}) {
    connect(toggle, &QToolButton::clicked, this,
            [this, toggle] { win::Guarded([&] { ToolButton1Click(toggle); }); });
  }
  // Called inside Open and Close: their errors go to whoever opened or closed.
  Dec->OnAfterOpen = [this](QObject* sender) { DecAfterOpen(sender); };
  Dec->OnAfterClose = [this](QObject* sender) { DecAfterClose(sender); };
  ui->DecPort->OnChange = [this](QObject* sender) { win::Guarded([&] { DecPortChange(sender); }); };
}

void TMardelForm::DestroyPort() {
  // Without LEDs the closing reports nothing, so it lets no event (a timer, a
  // hand-off) run on the half-destroyed window; bytes that still wait have
  // nobody left to read them.
  if (!Dec) return;
  for (comport::TComLed* led : AllLeds(ui)) led->SetComPort(nullptr);
  Dec->OnRxChar = nullptr;
  delete Dec;
  // A null Dec makes a second call return at the guard.
  Dec = nullptr;
}

void TMardelForm::ToolButton1Click(QObject*) {
  QToolButton* const toggles[] = {ui->ToolButton1, ui->ToolButton5, ui->ToolButton9};
  QToolButton* const selectFile[] = {ui->ToolButton3, ui->ToolButton7, ui->ToolButton11};
  // Connected() chooses the direction. All three toggles and file buttons are set alike, whichever
  // page's toggle was clicked.
  if (Dec->Connected()) {
    Dec->Close();
    for (QToolButton* b : toggles) b->setChecked(false);
    for (QToolButton* b : toggles) b->setIcon(ImageList1[imgPortClosed]);
    for (QToolButton* b : selectFile) b->setEnabled(false);
  } else {
    Dec->Open();  // an error ends the handler here
    for (QToolButton* b : toggles) b->setChecked(true);
    for (QToolButton* b : toggles) b->setIcon(ImageList1[imgPortOpen]);
    for (QToolButton* b : selectFile) b->setEnabled(true);
    // This is reached only after a successful Open, so the freeze question is asked only with the
    // port open.
    CheckFrozen();
  }
}

void TMardelForm::DecAfterOpen(QObject*) {
  // The change is noted before the LogsExist check, so the ledger hears of it even when the logs
  // are not yet made.
  NoteChange(TWriteChange::PortChanged);
  if (!LogsExist()) return;
  for (int page = 0; page < 3; ++page) {
    TPageLog& log = Log(page);
    // An open clears each page's log, while a close only appends its line.
    log.Clear();
    log.SetColor(kPortLineColor);
    log.Add(QStringLiteral("Correctly open port ") + Dec->Port());
  }
}

void TMardelForm::DecAfterClose(QObject*) {
  NoteChange(TWriteChange::PortChanged);
  if (!LogsExist()) return;
  for (int page = 0; page < 3; ++page) {
    TPageLog& log = Log(page);
    log.SetColor(kPortLineColor);
    log.Add(QStringLiteral("Correctly close port ") + Dec->Port());
  }
}

// The port is left closed under the new settings. Writing can resume only after a toggle reopens
// it, which also re-enables the file buttons.
void TMardelForm::DecPortChange(QObject*) {
  Dec->Close();
  ui->DecPort->ApplySettings();
  for (QToolButton* b : {ui->ToolButton1, ui->ToolButton5, ui->ToolButton9}) {
    b->setChecked(false);
    // The port is closed now; the toggles must not go on showing it open.
    b->setIcon(ImageList1[imgPortClosed]);
  }
  for (QToolButton* b : {ui->ToolButton3, ui->ToolButton7, ui->ToolButton11}) b->setEnabled(false);
}

void TMardelForm::ComLed3Change(QObject*, TLedState state) {
  // Only ComLed3 turning on counts. The line is logged only while ToolButton1 shows the port open,
  // but the buttons are disabled and the change is noted in any case.
  if (state != TLedState::lsOn || !LogsExist()) return;
  TPageLog& log = GetFileKindLog();
  log.SetColor(ColorBlue);
  if (ui->ToolButton1->isChecked()) log.Add(QStringLiteral("Receiver turn on..."));
  DisableWriteButtons();
  NoteChange(TWriteChange::ReceiverRestarted);
}

void TMardelForm::ComLed5Change(QObject*, TLedState state) {
  if (state != TLedState::lsOff || !LogsExist()) return;
  TPageLog& log = GetFileKindLog();
  log.SetColor(ColorBlue);
  if (ui->ToolButton1->isChecked()) log.Add(QStringLiteral("Receiver turn off..."));
  DisableWriteButtons();
  NoteChange(TWriteChange::ReceiverSwitchedOff);
}

void TMardelForm::CheckFrozen() {
  // The question is asked only when ComLed5 is on and ComLed3 is off.
  if (ui->ComLed5->State() != TLedState::lsOn || ui->ComLed3->State() != TLedState::lsOff) return;
  // The ticket is taken before the box, so the answer can be checked against what happened while
  // the box was open.
  const TWriteTicket asked = ledger_.Ticket();
  const int answer = win::MessageBoxA(this, QStringLiteral("Your receiver seems to be yet \"freeze\". Is it correct?"),
                                      QStringLiteral("Question..."), win::MB_ICONQUESTION | win::MB_YESNO);
  // Port events run while the box is open: a write may have begun, or the
  // receiver started over, and the answer is about a state that is gone.
  if (!ledger_.Holds(asked)) {
    if (LogsExist())
      GetActiveLog().Add(QStringLiteral("The answer was not taken: a write began, the receiver "
                                        "started over or the port changed while the question "
                                        "was open..."),
                         ColorBlue);
    return;
  }
  // A No answer leaves the write buttons as they were.
  if (answer == win::IDYES) EnableWriteButtons();
}
