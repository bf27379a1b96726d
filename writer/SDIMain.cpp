#include "SDIMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include "ComPort.h"
#include "ImageList.h"
#include "ui_SDIMain.h"

namespace {

void SetIcon(QToolButton* button, const QIcon& icon) { button->setIcon(icon); }

}  // namespace

TMardelForm::TMardelForm(TMardelPlatform platform, QWidget* parent)
    : QMainWindow(parent), platform_(std::move(platform)) {
  // 1. The window and its components as stored.
  BuildComponents();

  // 2. The program's own directory, ending in a separator.
  AppDir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
  if (!AppDir.endsWith(QDir::separator())) AppDir += QDir::separator();

  // 3.
  OpenDialogInitialDir = AppDir;

  // 4. (settings are loaded here)

  // 5.
  FileKind = fkNone;

  // 6.
  RxPatterns.clear();
  TxCommands.clear();
  BuildCommandTables();

  // 7.
  WriterState = wsIdle;

  // 8. (the port is opened here when the settings ask for it)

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
  delete Dec;
  Dec = nullptr;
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

  logs_[0] = std::make_unique<TPageLog>(ui->RichEdit1);
  logs_[1] = std::make_unique<TPageLog>(ui->RichEdit2);
  logs_[2] = std::make_unique<TPageLog>(ui->RichEdit3);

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
}

void TMardelForm::closeEvent(QCloseEvent* event) { QMainWindow::closeEvent(event); }

void TMardelForm::showEvent(QShowEvent* event) { QMainWindow::showEvent(event); }
