#pragma once
// The loader's window: file box, port group, progress bar, the hidden log and
// the hidden buttons, and the state the port, listener and download share.

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Parioctl.h"
#include "Registry.h"
#include "WinFile.h"

class QAction;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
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

  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Sends the open input file in CRC-32 framed blocks. Runs on the listener
  // thread or the UI thread; its window updates reach the window queued when
  // it runs off the UI thread, so it never blocks on the UI thread.
  void DownloadFile();
  // Sets FirstMode and then FinalMode, waiting for each change.
  void ResetPortMode();
  // Records the file box's text in the recent-file list.
  void AddToFileHistory();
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
  std::int32_t FinalMode = 0;
  std::int32_t FirstMode = 0;
  QString StatusText;
  QString FileName;
  QString CaptionPrefix;
  win::HANDLE FileHandle = win::INVALID_HANDLE_VALUE;
  std::thread ThreadHandle;
  std::unique_ptr<reg::TRegIniFile> RegIni;  // opened with the settings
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

 public slots:
  void DownloadButtonClick();
  // Every change of the file box's text by the user (typing, paste, a list
  // choice) closes the open file and opens the new text.
  void ComboBoxFNameChange();

 private slots:
  void ApplyPendingUpdates();

 private:
  // Window updates of a download; queued to the UI thread when called from
  // another thread.
  void OnUiThread(std::function<void()> update);
  void AddLogLine(const QString& line);
  void ClearLog();
  void SetProgressRange(int maximum);
  void SetProgressPosition(int position);
  void ShowBlockNumber(int block);
  void ProcessPendingMessages();
  // One mode change, waited for when it started.
  void ChangeMode(std::int32_t mode);
  // Reads `length` bytes of the input file into the block buffer; false when
  // the file gave fewer.
  bool ReadBlockData(std::uint32_t length);

  // Closes the open input file, if any.
  void CloseInputFile();
  void ShowOpenFileInCaption();

  std::unique_ptr<Ui::TMainForm> ui;
  std::mutex updatesMutex_;
  std::vector<std::function<void()>> pendingUpdates_;
};

// The one window object; the listener reaches the window through it.
extern TMainForm* MainForm;
