#pragma once
// The loader's window: file box, port group, progress bar, the hidden log and
// the hidden buttons, and the state the port, listener and download share.
//
// Threads: everything runs on the UI thread except the listener (ListenLoop
// and the download, mode changes and mode display it runs). The listener
// reaches the window only through queued updates, which never block; a stop
// ends its blocked driver wait, and once the stop began it starts no further
// driver request, block write or window update (but for the drop-down list
// following a recent file the store already holds). A download it left cut
// short is marked on the wire by the stopping thread, after the join. The
// input file is shared under a lock: a change of the file box during a
// download stops the download with a log line before it reads from another
// file.

#include <QString>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Parioctl.h"
#include "Registry.h"
#include "UiQueue.h"
#include "WinFile.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QStatusBar;
class QTimer;

namespace Ui {
class TMainForm;
}

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kBlockData = 65531;  // data bytes of a full block
  static constexpr std::uint32_t kBlockBuffer = kBlockData + 4;
  static constexpr std::uint32_t kSignalLength = 1024;

  // Reads the settings (creating them on the first start); a settings store
  // that cannot be used raises reg::ERegistryException.
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // ---- settings and the recent-file list ----
  void CreateDefaultSettings();
  void LoadSettings();
  // Records the open file's path at the head of the recent-file list.
  void AddToFileHistory();

  // ---- the download ----
  // Sends the open input file in CRC-32 framed blocks. Runs on the listener
  // thread or the UI thread; its window updates reach the window queued when
  // it runs off the UI thread, so it never blocks on the UI thread.
  void DownloadFile();

  // ---- the listener ----
  // The listener's cycle: mode reset, signal wait, download; until stopped.
  void ListenLoop();
  // Sets FirstMode and then FinalMode, waiting for each change.
  void ResetPortMode();
  // True once a listener runs (its thread started and not yet stopped).
  bool ListenerRuns() const { return ThreadHandle.joinable(); }

  // ---- the port ----
  bool OpenPort();
  void ClosePort();
  void ShowPortMode();

  // ---- the input file ----
  // Opens FileName read only and unshared into FileHandle; logs and returns
  // false when it cannot.
  bool OpenInputFile();
  // Runs the open dialog and opens the chosen file (no control runs it).
  void FileOpenItemClick();
  // Closes the window, as its title bar does.
  void FileExit();

  // Fields, in declaration order.
  std::array<std::uint8_t, 8096> IoBuffer{};
  std::unique_ptr<CParDrv> Driver;
  // Written by the mode buttons, read by the listener.
  std::atomic<std::int32_t> FinalMode{0};
  std::atomic<std::int32_t> FirstMode{0};
  QString StatusText;
  QString FileName;
  QString CaptionPrefix;
  win::HANDLE FileHandle = win::INVALID_HANDLE_VALUE;
  std::thread ThreadHandle;
  std::unique_ptr<reg::TRegIniFile> RegIni;
  std::unique_ptr<std::uint8_t[]> FileBuffer;
  std::int32_t LptPort = 0;
  bool PortOpen = false;
  bool ThreadRunning = false;
  std::uint32_t ThreadId = 0;

  // Controls, in declaration order. The stored window has no menu.
  QMenuBar* MainMenu = nullptr;
  QAction* FileNewItem = nullptr;
  QAction* FileOpenItem = nullptr;
  QAction* FileSaveItem = nullptr;
  QAction* FileSaveAsItem = nullptr;
  QAction* FilePrintItem = nullptr;
  QAction* FilePrintSetupItem = nullptr;
  QAction* FileExitItem = nullptr;
  QAction* HelpContentsItem = nullptr;
  QAction* HelpSearchItem = nullptr;
  QAction* HelpHowToUseItem = nullptr;
  QAction* HelpAboutItem = nullptr;
  QStatusBar* StatusLine = nullptr;
  QFileDialog* OpenDialog = nullptr;  // made when first run
  QPushButton* StatusButton = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* StartButton = nullptr;
  QPushButton* OpenButton = nullptr;
  QPushButton* KillButton = nullptr;
  QPushButton* SendButton = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QPushButton* BitBtn2 = nullptr;
  QTimer* Timer1 = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* DownloadButton = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* ComboBoxFName = nullptr;
  QGroupBox* LptGroup = nullptr;

  // The status bar's two panels: the activity indicator and the port mode.
  QLabel* StatusPanel(int index) const;
  // The port group's selected item, 0 to 2, or -1 for none. Setting it limits
  // the index to -1 to 2; a change of the selection runs LptGroupClick.
  int LptItemIndex() const;
  void SetLptItemIndex(int index);

 public slots:
  // Every change of the file box's text by the user (typing, paste, a list
  // choice) closes the open file and opens the new text.
  void ComboBoxFNameChange();
  void LptGroupClick();
  void FormShow();
  void Timer1Timer();
  void FormDestroy();
  void StartButtonClick();
  void KillButtonClick();
  void StatusButtonClick();
  void OpenButtonClick();
  void SendButtonClick();
  void BitBtn1Click();
  void BitBtn2Click();
  void DownloadButtonClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // ---- start-up ----
  void OpenSettings();
  void ConnectHandlers();

  // ---- window updates; queued to the UI thread when called from another ----
  // A non-zero `key` replaces a pending update of the same key.
  void OnUiThread(std::function<void()> update, int key = 0);
  void AddLogLine(const QString& line);
  void ClearLog();
  void SetProgressRange(int maximum);
  void SetProgressPosition(int position);
  void ShowBlockNumber(int block);
  void ShowModeText(const QString& text);
  void ProcessPendingMessages();
  // Changes the drop-down list without touching the box's text. With
  // `evenAfterStop` the change is queued even once the listener's stop began:
  // it follows what the store already holds.
  void ChangeFileList(const std::function<void()>& change, bool evenAfterStop = false);

  // ---- the listener ----
  // True on the listener once its stop has begun: it then does nothing more.
  bool Stopping() const;
  // Stops the listener if one runs, ending its blocked requests; returns once
  // its thread has ended and a download it cut short is marked on the wire
  // (`reopen`: as MarkCutDownload).
  void StopListener(bool reopen = true);
  void ShowListenerButtons(bool running);
  // One mode change, waited for when it started.
  void ChangeMode(std::int32_t mode);
  // Waits for the receiver's signal: true when it came.
  bool WaitForSignal();

  // ---- the download ----
  // What a download checks before each block that its file is still the one
  // it began with: the box's generation, the file's size and last write.
  struct InputStamp {
    std::uint64_t generation = 0;
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
  };
  enum class BlockRead { Read, Short, FileChanged };
  // Reads `length` bytes of the download's file into the block buffer.
  BlockRead ReadBlockData(const InputStamp& stamp, std::uint32_t length);
  // Rewinds the input file and stamps it; false when it cannot.
  bool RewindInput(InputStamp& stamp);
  // The open file's size and last write; false when they cannot be read.
  // Called with fileMutex_ held.
  bool StampInput(InputStamp& stamp) const;
  // A download that sent any byte and not its last block whole leaves a cut
  // for the receiver to see: one block that no CRC check accepts, sent before
  // the port does anything else. Where even that cannot go out, the LPT port
  // is closed, which the receiver sees as a download that broke off, and
  // with `reopen` taken again. A listener whose stop interrupts this leaves
  // the cut to the thread that stopped it.
  void MarkCutDownload(bool reopen);
  // The cut's block, written and waited for within a bound; true when it went out.
  bool SendCutMarker();
  void BreakOffPort(bool reopen);

  // ---- the input file ----
  void CloseInputFile();
  void ShowOpenFileInCaption();

  // ---- the port ----
  void ShowIndicator(bool right);
  // Opens and acquires LPT `LptPort` on the open driver; logs the failure
  // and the driver's reason for it.
  bool TakeLptPort();
  void LogDriverReason();

  std::unique_ptr<Ui::TMainForm> ui;
  QButtonGroup* lptButtons_ = nullptr;

  // Window updates from the listener, applied in order on the UI thread.
  win::UiQueue uiQueue_;
  std::mutex updatesMutex_;
  bool listenerStopped_ = false;  // under updatesMutex_

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> listenerEnded_{false};
  // Set before a download's block goes out, cleared once its last block went
  // whole or the cut was marked.
  std::atomic<bool> cutPending_{false};

  // FileHandle, FileName and the generation that each change of the file box
  // moves on; the UI thread writes them, the download reads them.
  mutable std::mutex fileMutex_;
  std::uint64_t fileGeneration_ = 0;

  // IoBuffer holds the last completed signal read; the read itself fills
  // the listener's own buffer.
  std::mutex ioMutex_;
  std::array<std::uint8_t, kSignalLength> signalBuffer_{};

  bool indicatorRight_ = false;
};

// The listener's entry: runs ListenLoop on MainForm.
std::uint32_t ListenThreadProc(void* parameter);

// The one window object; the listener reaches the window through it.
extern TMainForm* MainForm;
