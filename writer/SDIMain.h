#pragma once
// The writer's main window: owns the writer's state and handles its events.
//
// The class is split over several source files by concern, one per group of
// handlers:
//   SDIMain.cpp         construction, wiring, close/exit, page guard, COM status
//   SDIMainCommands.cpp command tables, SendCommand, chunk formats
//   SDIMainLogs.cpp     page logs, clear-log buttons
//   SDIMainLoader.cpp   loader start, file-name hand-over, loader close
//   SDIMainWrite.cpp    write orchestration and the watchdog
//   SDIMainReceive.cpp  the receive handler
//   SDIMainPort.cpp     serial port toggles, port list, line-state LEDs
//   SDIMainFiles.cpp    image file choice
//   SDIMainSettings.cpp settings load and save

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CommandTables.h"
#include "ComDevice.h"
#include "ComLed.h"
#include "KeywordSearch.h"
#include "PageLog.h"
#include "WriteLedger.h"
#include "WinApi.h"

class QFileDialog;
class QLabel;
class QTimer;
class QToolButton;
class QWidget;

namespace Ui {
class TMardelForm;
}
namespace comport {
class TComPort;
}

// Kind of the current file: the index of the page it was chosen on.
enum TFileKind : std::int32_t {
  fkNone = -1,
  fkFlash = 0,
  fkFirmware = 1,
  fkEeprom = 2,
  fkErase = 3,
};

enum TWriterState : std::int32_t {
  wsIdle = 0,
  wsWriting = 2,
  wsReady = 4,
};

// What the window needs of the machine; tests replace each piece.
struct TMardelPlatform {
  // Makes the serial device for a port name; empty means the termios device.
  comport::DeviceFactory SerialDevices;
  // Lists the serial ports, sorted as text; empty means the system's list.
  std::function<QStringList()> EnumPorts;
  // The writer's own program file; empty means the running executable.
  QString ProgramFile;
  // Runs the open dialog; returns the chosen path or an empty text on cancel.
  // Empty means the real modal file dialog.
  std::function<QString(QWidget* owner, const QString& filter, const QString& initialDir,
                        const QString& fileName)>
      RunOpenDialog;
  // Ends the process of a loader window that does not answer; empty means
  // nothing is ended.
  std::function<void(win::HWND window)> EndLoader;
};

class TMardelForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMardelForm(TMardelPlatform platform = {}, QWidget* parent = nullptr);
  ~TMardelForm() override;

  // ---- state (in this order) ----------------------------------------------
  QString AppDir;
  std::int32_t FileKind = fkNone;
  std::vector<std::unique_ptr<TCommandEntry>> TxCommands;
  std::vector<std::unique_ptr<TCommandEntry>> RxPatterns;
  QString RxText;
  std::int32_t WriterState = wsIdle;
  win::HWND CompanionWnd = 0;
  TColor ColorTeal = 0;
  TColor ColorBlue = 0;
  QWidget* ActiveToolBar = nullptr;

  // ---- components ------------------------------------------------------------
  Ui::TMardelForm* ui = nullptr;
  comport::TComPort* Dec = nullptr;
  QTimer* Timer1 = nullptr;  // 500 ms, off: the file-name hand-over
  QTimer* Timer2 = nullptr;  // 30000 ms, off: the download watchdog
  // 30000 ms, off: the silence limit. Runs from a write's update command to
  // its end, anew at each byte, while the watchdog does not, so a receiver
  // that falls silent cannot hold the write for good.
  QTimer* Timer3 = nullptr;
  std::vector<QIcon> ImageList1;  // the toolbar pictures, by TImageIndex
  QLabel* StatusBarPanels[2] = {nullptr, nullptr};
  // The open dialog's state: file name (the current file's path) and
  // initial directory. The filter is set before every opening.
  QString OpenDialogFileName;
  QString OpenDialogInitialDir;
  QString OpenDialogFilter = QStringLiteral("All Files (*.*)|*.*");
  int OpenDialogFilterIndex = 1;  // the filter entry picked last, from 1

  // ---- command tables and chunk formats (SDIMainCommands.cpp) ---------------
  void BuildCommandTables();
  std::int32_t FindRxPattern(const std::uint8_t* data, std::int32_t count) const;
  void SendCommand(std::int32_t index);
  QString FormatData(const std::uint8_t* data, std::int32_t count) const;
  QString MakePrintable(const std::uint8_t* data, std::int32_t count) const;
  QString MakeDotted(const std::uint8_t* data, std::int32_t count) const;

  // ---- page logs (SDIMainLogs.cpp) ------------------------------------------
  TPageLog& GetActiveLog();
  TPageLog& GetFileKindLog();
  TPageLog& Log(int pageIndex);  // 0..2
  bool LogsExist() const { return logs_[0] != nullptr; }  // false while the window is torn down
  void ToolButton20Click(QObject* sender);

  // ---- loader (SDIMainLoader.cpp) ---------------------------------------------
  void StartLoader();
  void Timer1Timer(QObject* sender);
  void CloseLoader();
  // Closes the loader this writer started last and waits for its process to end.
  void CloseFormerLoader();

  // ---- write orchestration (SDIMainWrite.cpp) -------------------------------
  void StartWriting();
  void EnableWriteButtons();
  void DisableWriteButtons();
  void ToolButton16Click(QObject* sender);
  void ToolButton19Click(QObject* sender);
  void Timer2Timer(QObject* sender);

  // ---- receive handler (SDIMainReceive.cpp) ---------------------------------
  void DecRxChar(QObject* sender, std::int32_t count);

  // ---- serial port and line states (SDIMainPort.cpp) ------------------------
  void ToolButton1Click(QObject* sender);
  void DecAfterOpen(QObject* sender);
  void DecAfterClose(QObject* sender);
  void DecPortChange(QObject* sender);
  void ComLed3Change(QObject* sender, comport::TLedState state);
  void ComLed5Change(QObject* sender, comport::TLedState state);
  void CheckFrozen();

  // ---- image file choice (SDIMainFiles.cpp) ---------------------------------
  void FileOpen1Execute(QObject* sender);
  // A file chosen during a write is refused, with a line in the page shown.
  bool RefuseFileChoiceDuringWrite();

  // ---- settings (SDIMainSettings.cpp) ---------------------------------------
  void LoadSettings();
  void SaveSettings();
  // The delay field's number; a text that is not a number counts as 0.
  std::int32_t DelayValue() const;

  // ---- window (SDIMain.cpp) ---------------------------------------------------
  void FormClose(QObject* sender);
  void FileExit1Execute(QObject* sender);
  void CheckBox2Click(QObject* sender);
  void PageControl1Changing(QObject* sender, bool& allowChange);
  void FormShow(QObject* sender);
  void FileNew1Execute(QObject* sender);
  void FileSave1Execute(QObject* sender);
  void HelpAbout1Execute(QObject* sender);


 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildComponents();
  // Puts the shown window at its stored place with its stored outer size,
  // as far as the window system lets it.
  void PlaceAsStored();
  bool placed_ = false;
  // Each source file binds the handlers it defines to their controls.
  void WireHandlers();
  void WireLogHandlers();
  void WireCommandHandlers();
  void WireLoaderHandlers();
  void WireWriteHandlers();
  void WireReceiveHandlers();
  void WirePortHandlers();
  // Closes the port as the window goes, with the LEDs and the logs gone.
  void DestroyPort();
  void WireFileHandlers();
  void WireSettingsHandlers();
  void WireWindowHandlers();
  // The open dialog, real or scripted: the chosen path, empty on cancel.
  QString RunOpenDialog();
  QStringList SerialPorts() const;
  // Runs LoadSettings or SaveSettings; a registry failure is shown (once for
  // the same failure) and the window goes on.
  void RunSettingsStep(void (TMardelForm::*step)());
  QString shownSettingsError_;
  // The progress keywords of RxText (the receive handler's), searched where it grew.
  TKeywordSearch rxKeywords_{"Download started", "Memory Alocation", "C04", "C24",
                             "Failed to write"};
  TMardelPlatform platform_;
  std::unique_ptr<TPageLog> logs_[3];
  int lastWritePage_ = 0;  // the write page shown last, for lines routed to "Configuration"
  bool handingOver_ = false;  // Timer1Timer runs (or shows its error)
  // What each timer, question and start continuation belongs to.
  TWriteLedger ledger_;
  // A confirmed write holds its toolbar and the writer until it ends.
  bool writeHolds_ = false;
  // The start (loader, delay, update command) that runs now: its waits let
  // port events run, and no write may begin inside another's start.
  std::optional<TWriteTicket> starting_;
  bool StillStarting() const { return starting_ && ledger_.Holds(*starting_); }
  // Counts a change that voids what earlier writes and questions armed; a
  // write it overtook lets go of its toolbar.
  void NoteChange(TWriteChange change);
  // Ends the running write as one that cannot go on: its timers stop, the
  // loader is closed (ended when it does not answer), `line` is logged and the
  // writer is ready. The close's error, if any, is thrown afterwards.
  void EndStalledWrite(TPageLog& log, const QString& line);
  // Closes the loader; one whose window does not answer is ended, and the
  // error is given back for the caller to show once its own steps are done.
  std::exception_ptr CloseOrEndLoader();
  // The silence limit runs while the watchdog does not; each byte starts it anew.
  void RestartSilenceLimit();
  void LogDroppedAnswer(TPageLog& log);
  QWidget* ToolBarOfPage(int page) const;
  // Closes the loader that a start began (its hand-over stopped), or ends it.
  void CloseStartsLoader();
  void AbandonWriteStart(bool loaderStarted);
  void AbandonOvertakenStart(bool loaderStarted);
};
