#include <QDir>
#include <QFileDialog>
#include <QTabWidget>
#include <QToolButton>
#include <limits>

#include "OpenDialog.h"
#include "SDIMain.h"
#include "WinFile.h"
#include "ui_SDIMain.h"

namespace {

const QString kImageFilter =
    QStringLiteral("Dat files|*.dat|Bin files|*.bin|QVX files|*.Qvx|All files|*.*");

struct TKindRule {
  const char* sentence;
  const char* readyLine;
};

const TKindRule kKindRules[3] = {
    {"Usually FLASH file has size 524288 bytes\n and writing a wrong file can damage the receiver.\n",
     "Ready to load flash with file "},
    {"Usually FIRMWARE file has at least size 1024000 bytes\n and writing a wrong file can damage "
     "the receiver.\n",
     "Ready to load firmware with file "},
    {"Usually EEPROM file has size 4096 bytes\n and writing a wrong file can damage the receiver.\n",
     "Ready to load eeprom with file "},
};

// The file's length, -1 when it cannot be opened or its end cannot be reached.
// The open shares reading and writing, so a file that another of our programs
// holds unshared measures -1.
std::int64_t MeasureFile(const QString& path) {
  const win::HANDLE file =
      win::CreateFileA(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                       win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return -1;
  const std::int64_t length = win::SetFilePointerEx(file, 0, win::FILE_END);
  win::CloseHandle(file);
  return length;
}

bool SizeQuestionDue(int kind, std::int64_t length) {
  // A length beyond 32 bits fits no memory of the receiver: always ask.
  if (length > std::numeric_limits<std::int32_t>::max()) return true;
  switch (kind) {
    case fkFlash: return length != 524288;
    case fkFirmware: return length < 1024000;
    case fkEeprom: return length > 4096;
  }
  return false;
}

QString DirectoryPart(const QString& path) {
  return path.left(path.lastIndexOf(QDir::separator()) + 1);
}

}  // namespace

QString TMardelForm::RunOpenDialog() {
  if (platform_.RunOpenDialog)
    return platform_.RunOpenDialog(this, OpenDialogFilter, OpenDialogInitialDir,
                                   OpenDialogFileName);
  // The dialog is made anew for each opening; the filter entry picked last
  // is kept for the next, as a dialog component keeps its filter index.
  QFileDialog dialog(this);
  ConfigureOpenDialog(dialog, OpenDialogFilter, OpenDialogInitialDir, OpenDialogFileName,
                      OpenDialogFilterIndex);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  if (PickedFilterIndex(dialog) > 0) OpenDialogFilterIndex = PickedFilterIndex(dialog);
  return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

void TMardelForm::WireFileHandlers() {
  for (QToolButton* button : {ui->ToolButton3, ui->ToolButton7, ui->ToolButton11})
    connect(button, &QToolButton::clicked, this,
            [this, button] { win::Guarded([&] { FileOpen1Execute(button); }); });
}

void TMardelForm::FileOpen1Execute(QObject*) {
  // 1.
  const int kind = ui->PageControl1->currentIndex();
  if (kind < fkFlash || kind > fkEeprom) return;
  if (RefuseFileChoiceDuringWrite()) return;
  // 2. The former choice stays in force until step 8.2: port events handled
  // while the dialog or the question is open must find it.
  // 3.
  OpenDialogFilter = kImageFilter;
  const QString path = RunOpenDialog();
  if (path.isEmpty()) return;
  // 4.
  const std::int64_t length = MeasureFile(path);
  // 5., 6.
  if (SizeQuestionDue(kind, length)) {
    const QString question = QStringLiteral("You have load a file with size ") +
                             QString::number(length) + QStringLiteral(" bytes.\n") +
                             QString::fromLatin1(kKindRules[kind].sentence) +
                             QStringLiteral("Continue anyway?");
    // 7. On No the former path and kind simply stay.
    if (win::MessageBoxA(this, question, QStringLiteral("Attention"),
                         win::MB_ICONWARNING | win::MB_YESNO) != win::IDYES)
      return;
  }
  // A write may have begun while the dialog or the question was open.
  if (RefuseFileChoiceDuringWrite()) return;
  // 8.1
  if (FileKind != fkNone)
    GetFileKindLog().Add(QStringLiteral("\nDelete last load command..."), 0x800000);
  // 8.2
  OpenDialogFileName = path;
  FileKind = kind;
  NoteChange(TWriteChange::FileChosen);
  // 8.3
  GetActiveLog().Add(QString::fromLatin1(kKindRules[kind].readyLine) + path, ColorBlue);
  // 8.4
  GetActiveLog().Add(WriterState == wsIdle
                         ? QStringLiteral("\nPress a button in front of receiver to start download...")
                         : QStringLiteral("\nPress the program button to write your receiver..."),
                     ColorBlue);
  // 8.5
  OpenDialogInitialDir = DirectoryPart(path);
}

bool TMardelForm::RefuseFileChoiceDuringWrite() {
  // The running write's receiver text follows the current file's page, and a
  // hand-over still due pastes the current file: a new choice would move the
  // one and change the image of the other.
  if (WriterState != wsWriting) return false;
  GetActiveLog().Add(QStringLiteral("A download is running: wait for its end before choosing "
                                    "another file..."),
                     ColorBlue);
  return true;
}
