#include "SDIMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "About.h"
#include "ComPort.h"
#include "ImageList.h"
#include "PageChangeGuard.h"
#include "ui_SDIMain.h"

namespace {

void SetIcon(QToolButton* button, const QIcon& icon) { button->setIcon(icon); }

// The window's designed place on the screen and its outer size.
const QRect kStoredOuter(398, 139, 520, 416);

// The directory of the program's own file, ending in a separator; the command
// line plays no part.
QString ProgramDirectory(QString programFile) {
  if (programFile.isEmpty()) programFile = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  if (programFile.isEmpty()) programFile = QCoreApplication::applicationFilePath();
  programFile = QDir::toNativeSeparators(programFile);
  return programFile.left(programFile.lastIndexOf(QDir::separator()) + 1);
}

}  // namespace

TMardelForm::TMardelForm(TMardelPlatform platform, QWidget* parent)
    : QMainWindow(parent), platform_(std::move(platform)) {
  // 1. The window and its components as stored.
  BuildComponents();
  move(kStoredOuter.topLeft());

  // 2. The program's own directory, ending in a separator.
  AppDir = ProgramDirectory(platform_.ProgramFile);

  // 3.
  OpenDialogInitialDir = AppDir;

  // 4. A registry failure is shown; the window goes on with the defaults.
  RunSettingsStep(&TMardelForm::LoadSettings);

  // 5.
  FileKind = fkNone;

  // 6.
  RxPatterns.clear();
  TxCommands.clear();
  BuildCommandTables();

  // 7.
  WriterState = wsIdle;

  // 8. A port that cannot be opened is shown, and the window goes on with the
  // port closed, as after a failed click on the toggle.
  if (ui->CheckBox4->isChecked()) win::Guarded([&] { ToolButton1Click(this); });

  // 9.
  ColorBlue = 0xFF0000;
  ColorTeal = 0x808000;

  // 10.
  logs_[0]->SetBackground(0xCC99FF);
  logs_[1]->SetBackground(0x99FFFF);
  logs_[2]->SetBackground(0xCCFFCC);
}

TMardelForm::~TMardelForm() {
  // The logs go first, so that a port still open reports its closing to no log.
  for (auto& log : logs_) log.reset();
  DestroyPort();
  delete ui;
}

void TMardelForm::BuildComponents() {
  ui = new Ui::TMardelForm;
  ui->setupUi(this);

  StatusBarPanels[0] = new QLabel(QStringLiteral("Model: Unknown"), ui->StatusBar);
  StatusBarPanels[0]->setObjectName(QStringLiteral("StatusBarPanel1"));
  StatusBarPanels[0]->setFixedWidth(150);
  StatusBarPanels[1] = new QLabel(QStringLiteral("Operation:"), ui->StatusBar);
  StatusBarPanels[1]->setObjectName(QStringLiteral("StatusBarPanel2"));
  StatusBarPanels[1]->setFixedWidth(250);
  for (QLabel* panel : StatusBarPanels) {
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Sunken);
    ui->StatusBar->addWidget(panel);
  }

  for (const QPixmap& picture : DrawImageList()) ImageList1.emplace_back(picture);
  const struct {
    QToolButton* button;
    int image;
  } pictures[] = {
      {ui->ToolButton1, imgPortClosed}, {ui->ToolButton5, imgPortClosed},
      {ui->ToolButton9, imgPortClosed}, {ui->ToolButton3, imgSelectFile},
      {ui->ToolButton7, imgSelectFile}, {ui->ToolButton11, imgSelectFile},
      {ui->ToolButton20, imgClearLog},  {ui->ToolButton23, imgClearLog},
      {ui->ToolButton27, imgClearLog},  {ui->ToolButton16, imgProgram},
      {ui->ToolButton17, imgProgram},   {ui->ToolButton18, imgProgram},
      {ui->ToolButton19, imgErase},     {ui->ToolButton24, imgErase},
      {ui->ToolButton28, imgErase},     {ui->ToolButton4, imgExit},
      {ui->ToolButton8, imgExit},       {ui->ToolButton12, imgExit},
  };
  for (const auto& entry : pictures) SetIcon(entry.button, ImageList1[entry.image]);

  Dec = new comport::TComPort;
  Dec->setObjectName(QStringLiteral("Dec"));
  Dec->SetPort(QStringLiteral("COM1"));
  Dec->Settings = comport::LineSettings{};  // 19200 8N1, DTR and RTS raised, no flow control
  if (platform_.SerialDevices) Dec->SetDeviceFactory(platform_.SerialDevices);
  ui->DecPort->SetComPort(Dec);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(500);
  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->setInterval(30000);
  Timer3 = new QTimer(this);
  Timer3->setObjectName(QStringLiteral("Timer3"));
  Timer3->setInterval(30000);
  // A tick held back while a message to the loader waited must not end a
  // write whose timer was restarted meanwhile.
  for (QTimer* timer : {Timer1, Timer2, Timer3}) win::DropHeldTickOnRestart(*timer);

  // A chatty receiver changes a log far more often than a screen can show it.
  logs_[0] = std::make_unique<TPageLog>(ui->RichEdit1, TPageLog::CatchUp::AtScreenRate);
  logs_[1] = std::make_unique<TPageLog>(ui->RichEdit2, TPageLog::CatchUp::AtScreenRate);
  logs_[2] = std::make_unique<TPageLog>(ui->RichEdit3, TPageLog::CatchUp::AtScreenRate);

  WireHandlers();
}

void TMardelForm::WireHandlers() {
  WireLogHandlers();
  WireCommandHandlers();
  WireLoaderHandlers();
  WireWriteHandlers();
  WireReceiveHandlers();
  WirePortHandlers();
  WireFileHandlers();
  WireSettingsHandlers();
  WireWindowHandlers();
}

void TMardelForm::WireWindowHandlers() {
  for (QToolButton* button : {ui->ToolButton4, ui->ToolButton8, ui->ToolButton12})
    connect(button, &QToolButton::clicked, this,
            [this, button] { win::Guarded([&] { FileExit1Execute(button); }); });
  // Follows the box however it changes, as its click event does.
  connect(ui->CheckBox2, &QCheckBox::toggled, this,
          [this] { win::Guarded([&] { CheckBox2Click(ui->CheckBox2); }); });
  new TPageChangeGuard(ui->PageControl1, [this] {
    // The handler starts from "allowed" and may refuse; one that fails refuses.
    bool allowChange = true;
    bool handled = false;
    win::Guarded([&] {
      PageControl1Changing(ui->PageControl1, allowChange);
      handled = true;
    });
    return handled && allowChange;
  });
}

void TMardelForm::FormClose(QObject*) {
  // Nothing armed for a write acts once the window closed, and no write starts.
  NoteChange(TWriteChange::WindowClosed);
  // 1. A loader that cannot be closed must not keep the settings from being
  // saved. The close message lets port events run, and a write they started
  // has a loader of its own to close.
  for (win::HWND closed = 0; closed != CompanionWnd;) {
    closed = CompanionWnd;
    win::Guarded([&] { CloseLoader(); });
  }
  // 2.
  RunSettingsStep(&TMardelForm::SaveSettings);
}

void TMardelForm::FileExit1Execute(QObject*) {
  // 1.
  RunSettingsStep(&TMardelForm::SaveSettings);
  // 2.
  CloseLoader();
  // 3. Runs FormClose, which closes the loader and saves once more.
  close();
}

void TMardelForm::CheckBox2Click(QObject*) { ui->Panel1->setVisible(ui->CheckBox2->isChecked()); }

void TMardelForm::PageControl1Changing(QObject*, bool& allowChange) {
  allowChange = WriterState != wsWriting;
}

void TMardelForm::FormShow(QObject*) {}

void TMardelForm::FileNew1Execute(QObject*) {}

void TMardelForm::FileSave1Execute(QObject*) {
  QFileDialog saveDialog(this);
  saveDialog.setAcceptMode(QFileDialog::AcceptSave);
  saveDialog.setNameFilter(QStringLiteral("All Files (*)"));
  saveDialog.exec();
}

void TMardelForm::HelpAbout1Execute(QObject*) {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* about = qobject_cast<TAboutBox*>(window)) {
      about->exec();
      return;
    }
}

void TMardelForm::closeEvent(QCloseEvent* event) {
  // The close goes on whatever the handler met: it ends the program.
  win::Guarded([&] { FormClose(this); });
  QMainWindow::closeEvent(event);
}

void TMardelForm::PlaceAsStored() {
  // The stored place and size are the outer ones, frame included; the frame
  // is known once the window system shows the window.
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  resize(kStoredOuter.width() - frame.left() - frame.right(),
         kStoredOuter.height() - frame.top() - frame.bottom());
  move(kStoredOuter.topLeft());
}

void TMardelForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!placed_) {
    placed_ = true;
    PlaceAsStored();
  }
  if (!event->spontaneous()) win::Guarded([&] { FormShow(this); });
}
