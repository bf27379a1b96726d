// The loader's settings under HKEY_CURRENT_USER\SOFTWARE\Nuv\Quelmar: the
// saved LPT port and the five most recently downloaded files.
#include <QComboBox>
#include <mutex>

#include "Main.h"

namespace {
constexpr const char* kSettingsKey = "SOFTWARE\\Nuv\\Quelmar";
constexpr const char* kHistory = "File History";
constexpr const char* kConfig = "Config";
constexpr const char* kLptPort = "Lpt Port";
constexpr const char* kDirectory = "Directory";
constexpr int kHistorySlots = 5;

std::string Slot(int n) { return std::to_string(n); }
}  // namespace

void TMainForm::OpenSettings() {
  RegIni = std::make_unique<reg::TRegIniFile>("");
  if (!RegIni->OpenKey(kSettingsKey, false)) {
    if (RegIni->KeyExists(kSettingsKey)) RegIni->DeleteKey(kSettingsKey);
    RegIni.reset();
    CreateDefaultSettings();
  }
  RegIni->WriteString("", "Version", "1.00");
}

void TMainForm::CreateDefaultSettings() {
  RegIni = std::make_unique<reg::TRegIniFile>(kSettingsKey);
  // Without the key every write would land at the root of the user's settings.
  if (!RegIni->HasCurrentKey())
    throw reg::ERegistryException("Cannot open or create the settings key HKEY_CURRENT_USER\\" +
                                  std::string(kSettingsKey) + ": " + RegIni->LastError());
  for (int n = 1; n <= kHistorySlots; ++n) RegIni->WriteString(kHistory, Slot(n), "");
  RegIni->WriteInteger(kConfig, kLptPort, 1);
  RegIni->WriteString(kHistory, kDirectory, "c:\\");
}

void TMainForm::LoadSettings() {
  ChangeFileList([this] { ComboBoxFName->clear(); });
  for (int n = 1; n <= kHistorySlots; ++n) {
    const QString path = QString::fromStdString(RegIni->ReadString(kHistory, Slot(n), ""));
    if (!path.isEmpty()) ChangeFileList([this, path] { ComboBoxFName->addItem(path); });
  }
  LptPort = RegIni->ReadInteger(kConfig, kLptPort, 1);
}

void TMainForm::AddToFileHistory() {
  // The box's text is the open file's path: every change of it re-opens.
  std::string f;
  {
    std::lock_guard lock(fileMutex_);
    f = FileName.toStdString();
  }
  bool isNew = false;
  try {
    // One update: a stop or a failure half-way through the shift stores none
    // of it, so the slots never lose or double an entry.
    reg::TRegUpdate update(*RegIni);
    std::string p = RegIni->ReadString(kHistory, "1", "");
    if (p != f) {
      isNew = true;
      for (int k = 2; k <= kHistorySlots; ++k) {
        const std::string next = RegIni->ReadString(kHistory, Slot(k), "");
        RegIni->WriteString(kHistory, Slot(k), p);
        p = next;
        if (p == f) {
          isNew = false;
          break;
        }
      }
    }
    RegIni->WriteString(kHistory, "1", f);
    const std::size_t separator = f.rfind('/');
    RegIni->WriteString(kHistory, kDirectory,
                        separator == std::string::npos ? f : f.substr(0, separator + 1));
    // A listener whose stop began records nothing.
    if (Stopping()) return;
    update.Commit();
  } catch (const std::exception& e) {
    // The download goes on. The drop-down list keeps showing what it showed.
    AddLogLine(QStringLiteral("Error!!! Cannot save file history: ") +
               QString::fromLocal8Bit(e.what()));
    return;
  }
  if (!isNew) return;
  // Stored: the list follows, even when the stop began meanwhile.
  const QString entry = QString::fromStdString(f);
  ChangeFileList(
      [this, entry] {
        ComboBoxFName->removeItem(kHistorySlots - 1);
        ComboBoxFName->insertItem(0, entry);
      },
      true);
}
