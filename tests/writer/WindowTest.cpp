/*
 * Checks the main form as it is built. It covers the caption, pages, status bar panels, the three
 * toolbars, the image list, the configuration page and the starting state. It also covers the
 * about box, log routing through GetActiveLog and GetFileKindLog, the clear buttons, and the
 * window's starting geometry.
 */
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <climits>

#include "About.h"
#include "ComComboBox.h"
#include "WriterFixture.h"

namespace {

using WindowAsStored = WriterFixture;

TEST_F(WindowAsStored, CaptionPagesAndStatusBar) {
  EXPECT_EQ(form->windowTitle(), "Jaq Writer 1.0.1");
  auto* pages = Ui().PageControl1;
  ASSERT_EQ(pages->count(), 4);
  const char* captions[] = {"Flash", "Firmware", "Eeprom", "Configuration"};
  const char* names[] = {"TabSheet1", "TabSheet2", "TabSheet3", "TabSheet4"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pages->tabText(i), captions[i]);
    EXPECT_EQ(pages->widget(i)->objectName(), names[i]);
  }
  EXPECT_EQ(pages->currentIndex(), 0);
  EXPECT_EQ(form->StatusBarPanels[0]->text(), "Model: Unknown");
  EXPECT_EQ(form->StatusBarPanels[0]->width(), 150);
  EXPECT_EQ(form->StatusBarPanels[1]->text(), "Operation:");
  EXPECT_EQ(form->StatusBarPanels[1]->width(), 250);
}

TEST_F(WindowAsStored, ToolbarsHoldTheirControlsInOrderWithStoredStates) {
  // name, separator width (0 for a button), enabled, checkable
  struct Control {
    const char* name[3];
    int separator;
    bool enabled, checkable;
  };
  // Each row is one layout position, checked on all three page toolbars. A separator of -1 marks
  // the panel at the end.
  const Control controls[] = {
      {{"ToolButton1", "ToolButton5", "ToolButton9"}, 0, true, true},
      {{"ToolButton2", "ToolButton6", "ToolButton10"}, 3, true, false},
      {{"ToolButton3", "ToolButton7", "ToolButton11"}, 0, false, false},
      {{"ToolButton20", "ToolButton23", "ToolButton27"}, 0, true, false},
      {{"ToolButton21", "ToolButton25", "ToolButton29"}, 8, true, false},
      {{"ToolButton16", "ToolButton17", "ToolButton18"}, 0, false, false},
      {{"ToolButton19", "ToolButton24", "ToolButton28"}, 0, false, false},
      {{"ToolButton22", "ToolButton26", "ToolButton30"}, 8, true, false},
      {{"ToolButton4", "ToolButton8", "ToolButton12"}, 0, true, false},
      {{"ToolButton13", "ToolButton14", "ToolButton15"}, 8, true, false},
      {{"Panel1", "Panel2", "Panel3"}, -1, true, false},
  };
  QFrame* bars[] = {Ui().ToolBar1, Ui().ToolBar2, Ui().ToolBar3};
  for (int page = 0; page < 3; ++page) {
    QLayout* layout = bars[page]->layout();
    EXPECT_EQ(bars[page]->maximumHeight(), 47);
    for (int pos = 0; pos < int(std::size(controls)); ++pos) {
      const Control& c = controls[pos];
      SCOPED_TRACE(c.name[page]);
      QWidget* widget = layout->itemAt(pos)->widget();
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(widget->objectName(), c.name[page]);
      EXPECT_EQ(widget->isEnabled(), c.enabled);
      // A positive width means a separator, zero means a tool button, and anything else means the
      // panel.
      if (c.separator > 0) {
        EXPECT_EQ(widget->maximumWidth(), c.separator);
      } else if (c.separator == 0) {
        auto* button = qobject_cast<QToolButton*>(widget);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->maximumSize(), QSize(39, 38));
        EXPECT_FALSE(button->icon().isNull());
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_EQ(button->isCheckable(), c.checkable);
        EXPECT_FALSE(button->isChecked());
      } else {
        EXPECT_EQ(widget->maximumSize(), QSize(189, 38));
      }
    }
  }
}

// All seven icons must differ and have a transparent bottom-left pixel.
TEST_F(WindowAsStored, ImageListHoldsSevenDistinctPictures) {
  ASSERT_EQ(form->ImageList1.size(), 7u);
  std::vector<QImage> images;
  for (const QIcon& icon : form->ImageList1) {
    const QImage image = icon.pixmap(32, 32).toImage();
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(image.pixelColor(0, 31).alpha(), 0) << "transparent ground";
    for (const QImage& other : images) EXPECT_NE(image, other);
    images.push_back(image);
  }
  // The port toggles show the plug apart while the port is closed.
  EXPECT_EQ(Ui().ToolButton1->icon().pixmap(32, 32).toImage(), images[4]);
}

TEST_F(WindowAsStored, ConfigurationPage) {
  EXPECT_EQ(Ui().GroupBox4->title(), "Comunication");
  EXPECT_EQ(Ui().GroupBox5->title(), "General");
  EXPECT_EQ(Ui().Label1->text(), "Serial port");
  EXPECT_EQ(Ui().Label17->text(), "Send command delay");
  EXPECT_EQ(Ui().DecPort->Text(), "COM1");
  EXPECT_EQ(Ui().DecPort->ComPort(), form->Dec);
  const struct {
    QCheckBox* box;
    const char* text;
    bool checked;
  } boxes[] = {
      {Ui().CheckBox1, "Show full comunication", false},
      {Ui().CheckBox2, "Show COM status", false},
      {Ui().CheckBox3, "Confirm data loading", true},
      {Ui().CheckBox4, "Open port at startup", false},
      {Ui().CheckBox5, "Always freeze", true},
  };
  // CheckBox3 and CheckBox5 start checked, and the other three start unchecked.
  for (const auto& b : boxes) {
    EXPECT_EQ(b.box->text(), b.text);
    EXPECT_EQ(b.box->isChecked(), b.checked) << b.text;
  }
  EXPECT_EQ(Ui().Spin1->value(), 500);
  // The delay spin box has no practical bound in either direction.
  EXPECT_EQ(Ui().Spin1->minimum(), INT_MIN);
  EXPECT_EQ(Ui().Spin1->maximum(), INT_MAX);
}

TEST_F(WindowAsStored, StateAfterConstruction) {
  EXPECT_EQ(form->FileKind, fkNone);
  EXPECT_EQ(form->WriterState, wsIdle);
  EXPECT_EQ(form->CompanionWnd, 0u);
  EXPECT_EQ(form->ActiveToolBar, nullptr);
  EXPECT_TRUE(form->RxText.isEmpty());
  EXPECT_EQ(form->ColorTeal, kTeal);
  EXPECT_EQ(form->ColorBlue, kBlue);
  EXPECT_EQ(form->RxPatterns.size(), 3u);
  EXPECT_EQ(form->TxCommands.size(), 7u);
  EXPECT_TRUE(form->AppDir.endsWith('/'));
  EXPECT_EQ(form->OpenDialogInitialDir, form->AppDir);

  EXPECT_EQ(form->Dec->objectName(), "Dec");
  EXPECT_EQ(form->Dec->Port(), "COM1");
  EXPECT_FALSE(form->Dec->Connected());
  EXPECT_EQ(form->Dec->Settings.baudRate, 19200);

  EXPECT_EQ(form->Timer1->objectName(), "Timer1");
  EXPECT_EQ(form->Timer1->interval(), 500);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(form->Timer2->objectName(), "Timer2");
  EXPECT_EQ(form->Timer2->interval(), 30000);
  EXPECT_FALSE(form->Timer2->isActive());

  // Each of the three write pages' logs has its own background colour and sits read-only in its
  // "Log window" group box.
  const TColor backgrounds[] = {0xCC99FF, 0x99FFFF, 0xCCFFCC};
  QPlainTextEdit* edits[] = {Ui().RichEdit1, Ui().RichEdit2, Ui().RichEdit3};
  QGroupBox* groups[] = {Ui().GroupBox1, Ui().GroupBox2, Ui().GroupBox3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FromQColor(edits[i]->palette().color(QPalette::Base)), backgrounds[i]);
    EXPECT_EQ(form->Log(i).Edit(), edits[i]);
    EXPECT_EQ(form->Log(i).Count(), 0);
    EXPECT_TRUE(edits[i]->isReadOnly());
    EXPECT_EQ(groups[i]->title(), "Log window");
    EXPECT_EQ(edits[i]->parentWidget(), groups[i]);
  }
}

// Equal minimum and maximum sizes fix the dialog's size. OK is the default button, and it hides
// the dialog with Accepted.
TEST(AboutBox, FixedDialogWhoseDefaultButtonAccepts) {
  TAboutBox about;
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.minimumSize(), QSize(298, 218));
  EXPECT_EQ(about.maximumSize(), QSize(298, 218));
  auto* ok = about.findChild<QPushButton*>("OKButton");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "OK");
  EXPECT_TRUE(ok->isDefault());
  about.show();
  ok->click();
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

// ---- log routing -----------------------------------------------------------

using LogRouting = WriterFixture;

TEST_F(LogRouting, FileKindLogFollowsTheFilesPageActiveLogThePageShown) {
  // The active log follows the page shown. The file-kind log is page 1 for firmware, page 2 for
  // eeprom and page 0 for flash. With no file or an erase, it follows the page shown.
  const struct {
    int shown;
    std::int32_t kind;
    int active, fileKind;
  } cases[] = {
      {0, fkFirmware, 0, 1}, {0, fkNone, 0, 0},  {1, fkErase, 1, 1}, {2, fkFlash, 2, 0},
      {2, fkEeprom, 2, 2},   {1, fkNone, 1, 1},  {0, fkErase, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shown " << c.shown << " kind " << c.kind);
    ShowPage(c.shown);
    form->FileKind = c.kind;
    EXPECT_EQ(&form->GetActiveLog(), &form->Log(c.active));
    EXPECT_EQ(&form->GetFileKindLog(), &form->Log(c.fileKind));
  }
}

// Page 3 has no log, so lines go to the write page shown before it.
TEST_F(LogRouting, ConfigurationPageLinesGoToTheWritePageShownLast) {
  ShowPage(2);
  ShowPage(3);
  EXPECT_EQ(&form->GetActiveLog(), &form->Log(2));
  form->FileKind = fkErase;
  EXPECT_EQ(&form->GetFileKindLog(), &form->Log(2));
  form->FileKind = fkFlash;
  EXPECT_EQ(&form->GetFileKindLog(), &form->Log(0));
  ShowPage(1);
  ShowPage(3);
  EXPECT_EQ(&form->GetActiveLog(), &form->Log(1));
}

// A clear empties only its own page. A later line added without a colour still takes the colour
// last used on that page.
TEST_F(LogRouting, ClearButtonsEmptyOnlyTheirOwnPageAndKeepItsColour) {
  QToolButton* clears[] = {Ui().ToolButton20, Ui().ToolButton23, Ui().ToolButton27};
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    for (int i = 0; i < 3; ++i) {
      form->Log(i).Clear();
      form->Log(i).Add("line", 0x000010 + i);
    }
    ShowPage(page);
    clears[page]->click();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(form->Log(i).Count(), i == page ? 0 : 1);
    form->Log(page).Add("after");
    EXPECT_EQ(form->Log(page).LineColor(0), TColor(0x000010 + page));
  }
  EXPECT_TRUE(errors.isEmpty());
}

}  // namespace

namespace {

TEST_F(WriterFixture, OpensAtTheStoredPlaceWithTheStoredOuterSize) {
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  // frameGeometry includes the window frame, so this is the outer size.
  EXPECT_EQ(form->frameGeometry(), QRect(398, 139, 520, 416));
}

}  // namespace
