// The writer's port toggles, port list, line-state LEDs and the frozen
// question, on the real window over a scripted serial line.
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <thread>

#include "ComComboBox.h"
#include "ComLed.h"
#include "ImageList.h"
#include "WriterFixture.h"
#include "TestTime.h"

namespace {

using comport::kLineDSR;
using comport::kLineRLSD;
using comport::TLedState;

// Log lines the window writes; the tests below expect the open and close lines in red and the
// receiver lines in blue.
constexpr const char* kOpened = "Correctly open port COM1";
constexpr const char* kClosed = "Correctly close port COM1";
constexpr const char* kTurnOn = "Receiver turn on...";
constexpr const char* kTurnOff = "Receiver turn off...";
constexpr const char* kFrozen = "Your receiver seems to be yet \"freeze\". Is it correct?";

class PortHandling : public WriterFixture {
 protected:
  QToolButton* Toggle(int page) {
    // Pages 0, 1 and 2 (Flash, Firmware, Eeprom) each have their own port toggle, and the index is
    // the page number.
    return std::array{Ui().ToolButton1, Ui().ToolButton5, Ui().ToolButton9}[size_t(page)];
  }
  QToolButton* SelectFile(int page) {
    return std::array{Ui().ToolButton3, Ui().ToolButton7, Ui().ToolButton11}[size_t(page)];
  }
  std::vector<QToolButton*> WriteButtons() {
    return {Ui().ToolButton16, Ui().ToolButton17, Ui().ToolButton18,
            Ui().ToolButton19, Ui().ToolButton24, Ui().ToolButton28};
  }
  // Clicks a page's port toggle with that page shown, as a user does.
  void ClickToggle(int page) {
    ShowPage(page);
    Toggle(page)->click();
  }
  bool Shows(QToolButton* button, int image) {
    // Compares cache keys, so the icon must be the very image from ImageList1, not one that merely
    // looks the same.
    return button->icon().cacheKey() == form->ImageList1[size_t(image)].cacheKey();
  }
  // All three toggles move together after an open or close, and each page's select-file button is
  // enabled exactly when its toggle is down.
  void ExpectToggles(bool down, int image) {
    for (int page = 0; page < 3; ++page) {
      SCOPED_TRACE(page);
      EXPECT_EQ(Toggle(page)->isChecked(), down);
      EXPECT_TRUE(Shows(Toggle(page), image));
      EXPECT_EQ(SelectFile(page)->isEnabled(), down);
    }
  }
  void ExpectWriteButtons(bool enabled) {
    for (QToolButton* b : WriteButtons()) EXPECT_EQ(b->isEnabled(), enabled) << b->objectName().toStdString();
  }
  // Lines of a page with their colours, as "text|colour".
  QStringList Coloured(int page) {
    QStringList out;
    for (int i = 0; i < form->Log(page).Count(); ++i)
      out << QStringLiteral("%1|%2").arg(form->Log(page).Line(i)).arg(form->Log(page).LineColor(i), 6, 16, QChar('0'));
    return out;
  }
  static QString Red(const char* t) { return QStringLiteral("%1|0000ff").arg(t); }
  static QString Blue(const char* t) { return QStringLiteral("%1|ff0000").arg(t); }
  void SetUp() override {
    // Probes are extra TComLed objects on the same port; each report they hear raises reports,
    // which Await counts.
    WriterFixture::SetUp();
    // One probe per line, bound after the window's LEDs, so it hears each
    // report after them.
    for (auto signal : {comport::TLedSignal::lsCTS, comport::TLedSignal::lsDSR, comport::TLedSignal::lsRing,
                        comport::TLedSignal::lsRLSD}) {
      auto probe = std::make_unique<comport::TComLed>();
      probe->LedSignal = signal;
      probe->SetComPort(form->Dec);
      probe->OnChange = [this](QObject*, TLedState) { ++reports; };
      probes.push_back(std::move(probe));
    }
  }
  // Changes the line states and waits until the port reported `count` lines.
  void SetLines(unsigned lines, int count) { Await(count, [&] { line->SetLines(lines); }); }
  void Pulse(unsigned lines, int count) { Await(count, [&] { line->PulseLine(lines); }); }
  template <class F>
  void Await(int count, F change) {
    const int target = reports + count;
    change();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports >= target; }, testtime::Ms(5000)));
  }

  std::vector<std::unique_ptr<comport::TComLed>> probes;
  int reports = 0;
};

struct OpeningCase {
  const char* name;
  unsigned lines;
  int page;                  // whose toggle is clicked
  QStringList receiverLines;  // after the port-opened line, in the clicked page's log
  bool asks;
  int answer;
  std::int32_t state;
};

class Opening : public PortHandling, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(Opening, LogsReportsAndAsks) {
  const OpeningCase& c = GetParam();
  // Set before the click so the opening reads them as the receiver's current state.
  line->SetLines(c.lines);
  // A leftover line shows that opening clears every log before writing to it.
  form->Log(0).Add("old line");
  // An answer is queued only when the question is expected; an unexpected box fails the test
  // through the fixture's hook.
  if (c.asks) answers.push_back(c.answer);
  ClickToggle(c.page);

  ASSERT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    QStringList expected{Red(kOpened)};  // each log cleared first
    if (page == c.page)
      for (const QString& l : c.receiverLines) expected << Blue(l.toLatin1().constData());
    EXPECT_EQ(Coloured(page), expected);
  }
  ExpectToggles(true, imgPortOpen);
  ASSERT_EQ(boxes.size(), c.asks ? 1u : 0u);
  if (c.asks) {
    EXPECT_EQ(boxes[0].text, kFrozen);
    EXPECT_EQ(boxes[0].caption, "Question...");
    EXPECT_EQ(boxes[0].type, win::MB_ICONQUESTION | win::MB_YESNO);
  }
  EXPECT_EQ(form->WriterState, c.state);
  // Write buttons are enabled only in the ready state, that is, after a Yes to the frozen
  // question.
  ExpectWriteButtons(c.state == wsReady);
  EXPECT_EQ(line->OpenedPort(), "COM1");
}

// With DSR alone, the Flash page logs turn-on then turn-off but the Firmware page logs nothing.
// RLSD alone asks the frozen question, and only IDYES makes the writer ready; IDNO and IDOK both
// leave it idle. With both lines on, only turn-on is logged.
INSTANTIATE_TEST_SUITE_P(
    Lines, Opening,
    ::testing::Values(
        OpeningCase{"FlashToggleReceiverOn", kLineDSR, 0, {kTurnOn, kTurnOff}, false, 0, wsIdle},
        OpeningCase{"FirmwareToggleReceiverOn", kLineDSR, 1, {}, false, 0, wsIdle},
        OpeningCase{"FlashToggleBothOff", 0, 0, {kTurnOff}, false, 0, wsIdle},
        OpeningCase{"FlashToggleFrozenYes", kLineRLSD, 0, {}, true, win::IDYES, wsReady},
        OpeningCase{"EepromToggleFrozenNo", kLineRLSD, 2, {}, true, win::IDNO, wsIdle},
        OpeningCase{"FlashToggleFrozenAnyOtherAnswer", kLineRLSD, 0, {}, true, win::IDOK, wsIdle},
        OpeningCase{"FlashToggleBothOn", kLineDSR | kLineRLSD, 0, {kTurnOn}, false, 0, wsIdle}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClosingCase {
  const char* name;
  int page;
  bool receiverOff;  // "Receiver turn off..." before the closed line
};

class Closing : public PortHandling, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(Closing, LogsTheClosingAndReleasesTheToggles) {
  const ClosingCase& c = GetParam();
  // DSR is on at opening, so closing from the Firmware or Eeprom page logs a turn-off first, and
  // closing from the Flash page does not.
  line->SetLines(kLineDSR);
  ClickToggle(c.page);
  // Write buttons are enabled first so the close is seen to disable them.
  form->EnableWriteButtons();
  for (int i = 0; i < 3; ++i) form->Log(i).Clear();

  ClickToggle(c.page);
  ASSERT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
  EXPECT_FALSE(form->Dec->Connected());
  EXPECT_FALSE(line->IsOpen());
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    QStringList expected;
    if (page == c.page && c.receiverOff) expected << Blue(kTurnOff);
    expected << Red(kClosed);
    EXPECT_EQ(Coloured(page), expected);
  }
  ExpectToggles(false, imgPortClosed);
  // An RLSD report off puts the writer back to idle whether or not it logs.
  EXPECT_EQ(form->WriterState, wsIdle);
  ExpectWriteButtons(false);
  // By the naming checked in the panel test below, ComLed1 and 3 are the first panel's Connection
  // and DSR, ComLed8 the second panel's DSR and ComLed15 the third panel's RLSD.
  for (comport::TComLed* led : {Ui().ComLed1, Ui().ComLed3, Ui().ComLed8, Ui().ComLed15})
    EXPECT_EQ(led->State(), TLedState::lsOff);
}

INSTANTIATE_TEST_SUITE_P(Toggles, Closing,
                         ::testing::Values(ClosingCase{"Flash", 0, false}, ClosingCase{"Firmware", 1, true},
                                           ClosingCase{"Eeprom", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortHandling, ThePortOpensAt19200EightNoneOneWithDtrAndRtsRaisedAndNoFlowControl) {
  ClickToggle(0);
  const comport::LineSettings s = line->AppliedSettings();
  EXPECT_EQ(s.baudRate, 19200);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.parity, 'N');
  EXPECT_EQ(s.stopBits, 1);
  EXPECT_TRUE(s.dtrOn);
  EXPECT_TRUE(s.rtsOn);
  EXPECT_FALSE(s.outCtsFlow || s.outDsrFlow || s.xonXoffOut || s.xonXoffIn);
}

TEST_F(PortHandling, AFailedOpeningLogsNothingAndLeavesOnlyTheClickedToggleDown) {
  // The scripted open fails once with EBUSY; the error text carries that errno as the win error
  // code.
  line->FailNext(comport::ScriptedLine::Call::Open, EBUSY);
  ClickToggle(0);
  EXPECT_EQ(errors, QStringList({"Unable to open com port (win error code: 16)"}));
  for (int page = 0; page < 3; ++page) EXPECT_EQ(form->Log(page).Count(), 0);
  // The clicked toggle stays down but keeps the closed image, and no select-file button is
  // enabled.
  EXPECT_TRUE(Ui().ToolButton1->isChecked());
  EXPECT_TRUE(Shows(Ui().ToolButton1, imgPortClosed));
  EXPECT_FALSE(Ui().ToolButton5->isChecked());
  EXPECT_FALSE(Ui().ToolButton9->isChecked());
  for (int page = 0; page < 3; ++page) EXPECT_FALSE(SelectFile(page)->isEnabled());
  EXPECT_TRUE(boxes.empty());

  // The next click releases it and tries again.
  ClickToggle(0);
  EXPECT_TRUE(form->Dec->Connected());
  ExpectToggles(true, imgPortOpen);
}

TEST_F(PortHandling, UnreadableLinesAtOpeningEndTheHandlerWithThePortOpen) {
  // Opening itself succeeds; only reading the modem lines fails, so the handler stops after the
  // opened line.
  line->FailNext(comport::ScriptedLine::Call::ModemStatus, EIO);
  ClickToggle(1);
  EXPECT_EQ(errors, QStringList({"GetCommModemStatus function failed (win error code: 5)"}));
  EXPECT_TRUE(form->Dec->Connected());
  EXPECT_EQ(Coloured(1), QStringList({Red(kOpened)}));
  EXPECT_FALSE(SelectFile(0)->isEnabled());
  // The Flash toggle is not down although the port is open.
  EXPECT_FALSE(Ui().ToolButton1->isChecked());
  // The port is open, so the next click closes it.
  ClickToggle(1);
  EXPECT_FALSE(form->Dec->Connected());
}

class PortList : public PortHandling {
 protected:
  void SetUp() override {
    PortHandling::SetUp();
    // Two ports are listed with the first selected, so one Down key press picks the second.
    Ui().DecPort->clear();
    Ui().DecPort->addItems({"COM1", "/dev/ttyUSB0"});
    Ui().DecPort->SetItemIndex(0);
  }
  void PickSecondPort() {
    // Page 3 holds the port list; the key press goes to the combo box as a user's would.
    ShowPage(3);
    QTest::keyClick(Ui().DecPort, Qt::Key_Down);
  }
};

TEST_F(PortList, PickingAPortWhileOpenClosesTheOldOneAndOpensThePickedOneNextTime) {
  ClickToggle(0);  // DSR and RLSD off
  for (int i = 0; i < 3; ++i) form->Log(i).Clear();

  PickSecondPort();
  ASSERT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
  EXPECT_FALSE(form->Dec->Connected());
  EXPECT_EQ(form->Dec->Port(), "/dev/ttyUSB0");
  // The Configuration page has no log: the Flash page shown last takes the line.
  EXPECT_EQ(Coloured(0), QStringList({Blue(kTurnOff), Red(kClosed)}));
  EXPECT_EQ(Coloured(1), QStringList({Red(kClosed)}));
  EXPECT_EQ(Coloured(2), QStringList({Red(kClosed)}));
  ExpectToggles(false, imgPortClosed);

  ClickToggle(1);
  // The next opening uses the picked name, and the opened line goes to every log, so Log(0) shows
  // it although page 1 was clicked.
  EXPECT_EQ(line->OpenedPort(), "/dev/ttyUSB0");
  EXPECT_EQ(form->Log(0).Line(0), "Correctly open port /dev/ttyUSB0");
}

TEST_F(PortList, PickingAPortWhileClosedOnlyChangesTheName) {
  PickSecondPort();
  EXPECT_EQ(form->Dec->Port(), "/dev/ttyUSB0");
  for (int page = 0; page < 3; ++page) EXPECT_EQ(form->Log(page).Count(), 0);
  // Picking a port while closed never opens the line.
  EXPECT_EQ(line->OpenCount(), 0);
  ExpectToggles(false, imgPortClosed);
}

TEST_F(PortHandling, LineChangesWhileOpenSwitchTheWriterToIdleAndLogWhileTheFlashToggleIsDown) {
  ClickToggle(2);  // opened from the Eeprom page: no receiver lines yet
  ShowPage(0);
  for (int i = 0; i < 3; ++i) form->Log(i).Clear();
  form->EnableWriteButtons();
  // A writing state and a running watchdog, to show that a DSR report moves the writer to idle but
  // leaves Timer2 running.
  form->WriterState = wsWriting;
  form->Timer2->start();

  SetLines(kLineDSR, 1);
  EXPECT_EQ(Coloured(0), QStringList({Blue(kTurnOn)}));
  EXPECT_EQ(form->WriterState, wsIdle);
  ExpectWriteButtons(false);
  EXPECT_TRUE(form->Timer2->isActive());  // the watchdog stays as it is

  // Another report without a change says it again.
  Pulse(kLineDSR, 1);
  EXPECT_EQ(Coloured(0), QStringList({Blue(kTurnOn), Blue(kTurnOn)}));

  // RLSD: on is not logged, off is.
  form->EnableWriteButtons();
  SetLines(kLineDSR | kLineRLSD, 1);
  // With DSR still on, RLSD coming on makes the writer ready, and RLSD going off returns it to
  // idle.
  EXPECT_EQ(form->WriterState, wsReady);
  SetLines(kLineDSR, 1);
  EXPECT_EQ(Coloured(0), QStringList({Blue(kTurnOn), Blue(kTurnOn), Blue(kTurnOff)}));
  EXPECT_EQ(form->WriterState, wsIdle);
}

TEST_F(PortHandling, ReceiverLinesGoToTheLogOfTheCurrentFilesPage) {
  ClickToggle(0);
  // Receiver lines follow FileKind, not the page whose toggle was clicked: after opening from page
  // 0 with FileKind set to firmware, they go to log 1.
  form->FileKind = fkFirmware;
  for (int i = 0; i < 3; ++i) form->Log(i).Clear();
  SetLines(kLineDSR, 1);
  EXPECT_EQ(Coloured(1), QStringList({Blue(kTurnOn)}));
  EXPECT_EQ(form->Log(0).Count(), 0);
}

TEST_F(PortHandling, LedsShowTheLinesOnAllThreePanels) {
  line->SetLines(kLineDSR | comport::kLineCTS);
  ClickToggle(1);
  // Ring is the only line that changes, so one report is awaited.
  SetLines(kLineDSR | comport::kLineCTS | comport::kLineRing, 1);
  const TLedState on = TLedState::lsOn, off = TLedState::lsOff;
  const TLedState expected[5] = {on, on, on, on, off};  // Connection, CTS, DSR, Ring, RLSD
  comport::TComLed* leds[] = {Ui().ComLed1,  Ui().ComLed2,  Ui().ComLed3,  Ui().ComLed4,  Ui().ComLed5,
                              Ui().ComLed6,  Ui().ComLed7,  Ui().ComLed8,  Ui().ComLed9,  Ui().ComLed10,
                              Ui().ComLed11, Ui().ComLed12, Ui().ComLed13, Ui().ComLed14, Ui().ComLed15};
  // The fifteen LEDs repeat the same five columns, so LED i expects expected[i % 5]: for ComLed8,
  // i is 7, which is DSR and on.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(leds[i]->State(), expected[i % 5]) << i + 1;
}

TEST_F(PortHandling, EachPanelHoldsItsFiveLedsUnderTheirCaptions) {
  using comport::TLedKind;
  using comport::TLedSignal;
  struct Column {
    const char* caption;
    TLedSignal signal;
    TLedKind kind;
  };
  const Column columns[] = {{"Connection", TLedSignal::lsConn, TLedKind::lkBlueLight},
                            {"CTS", TLedSignal::lsCTS, TLedKind::lkRedLight},
                            {"DSR", TLedSignal::lsDSR, TLedKind::lkYellowLight},
                            {"Ring", TLedSignal::lsRing, TLedKind::lkPurpleLight},
                            {"RLSD", TLedSignal::lsRLSD, TLedKind::lkGreenLight}};
  QWidget* panels[] = {Ui().Panel1, Ui().Panel2, Ui().Panel3};
  for (int p = 0; p < 3; ++p) {
    // Only labels placed directly on the panel count as captions.
    const auto labels = panels[p]->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    for (int col = 0; col < 5; ++col) {
      const QString name = QStringLiteral("ComLed%1").arg(p * 5 + col + 1);
      SCOPED_TRACE(name.toStdString());
      auto* led = panels[p]->findChild<comport::TComLed*>(name, Qt::FindDirectChildrenOnly);
      ASSERT_NE(led, nullptr);
      EXPECT_EQ(led->size(), QSize(25, 25));
      EXPECT_EQ(led->LedSignal, columns[col].signal);
      EXPECT_EQ(led->Kind, columns[col].kind);
      EXPECT_EQ(led->ComPort(), form->Dec);
      const QLabel* caption = nullptr;
      // A caption is a label wholly above the LED whose horizontal span covers the LED's centre;
      // if several match, the last one found is used.
      for (const QLabel* l : labels)
        if (l->geometry().bottom() < led->geometry().top() && l->geometry().left() <= led->geometry().center().x() &&
            l->geometry().right() >= led->geometry().center().x())
          caption = l;
      ASSERT_NE(caption, nullptr);
      EXPECT_EQ(caption->text(), columns[col].caption);
      EXPECT_EQ(caption->font().family(), "Tahoma");
    }
  }
}

TEST_F(PortHandling, ClosingTheWindowWithThePortOpenClosesItQuietly) {
  line->SetLines(kLineDSR);
  ClickToggle(0);
  form.reset();
  EXPECT_FALSE(line->IsOpen());
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(PortHandling, ClosingTheWindowWhileBytesAndTheWatchdogWaitRunsNoHandlerOnTheGoneLogs) {
  ClickToggle(0);
  // A 1 ms watchdog interval makes the timer due while the window is being destroyed.
  form->Timer2->start(1);  // due while the window goes
  line->Feed("Download started");
  // The event thread takes the bytes and sends its hand-off, which stays
  // unhandled: no events run here.
  for (int i = 0; i < 500 && line->EventsWaiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nothing shows when the hand-off went.
  std::this_thread::sleep_for(testtime::Limit(std::chrono::milliseconds(200)));
  probes.clear();  // only the window's own LEDs
  // Both the queued hand-off and the due timer are pending when the window goes; the test passes
  // only if neither reports an error and the line ends closed.
  form.reset();
  EXPECT_FALSE(line->IsOpen());
  EXPECT_TRUE(errors.isEmpty());
}

}  // namespace
