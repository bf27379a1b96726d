#include <QCheckBox>
#include <QSignalBlocker>
#include <QSpinBox>
#include <exception>
#include <memory>

#include "ComComboBox.h"
#include "ComPort.h"
#include "EnumComPorts.h"
#include "Registry.h"
#include "SDIMain.h"
#include "ui_SDIMain.h"

namespace {

constexpr const char* kSettingsKey = "Software\\JaqWriter";

// The values put into the controls only after the last one is read, with the
// defaults that stand until they are.
struct THeldSettings {
  std::int32_t ComPort = 0;
  bool FullCom = false;
  bool ComStatus = false;
  bool ConfLoad = true;
};

// Reads `name`, or writes `defaultValue` under it when it is missing.
std::int32_t ReadOrWriteDefault(reg::TRegistry& registry, const char* name,
                                std::int32_t defaultValue) {
  if (registry.ValueExists(name)) return registry.ReadInteger(name);
  registry.WriteInteger(name, defaultValue);
  return defaultValue;
}

bool ReadOrWriteDefault(reg::TRegistry& registry, const char* name, bool defaultValue) {
  return ReadOrWriteDefault(registry, name, std::int32_t(defaultValue ? 1 : 0)) != 0;
}

}  // namespace

void TMardelForm::WireSettingsHandlers() {}

std::int32_t TMardelForm::DelayValue() const {
  // A text that is not a number counts as 0. The field's own locale reads it:
  // Qt shows the lowest value with group separators.
  bool ok = false;
  const int value = ui->Spin1->locale().toInt(ui->Spin1->cleanText(), &ok);
  return ok ? value : 0;
}

QStringList TMardelForm::SerialPorts() const {
  return platform_.EnumPorts ? platform_.EnumPorts() : comport::EnumComPorts();
}

void TMardelForm::LoadSettings() {
  // 1. The port list, before the key is opened.
  {
    const QSignalBlocker quiet(ui->DecPort);
    ui->DecPort->clear();
    ui->DecPort->addItems(SerialPorts());
    ui->DecPort->SetItemIndex(-1);
  }
  // A value that cannot be read or written keeps its default, and the others
  // are still read, so that the next save does not overwrite them with
  // defaults. The first failure is raised once the controls are set.
  std::exception_ptr failure;
  std::unique_ptr<reg::TRegistry> registry;
  auto readOrWriteDefault = [&](const char* name, auto defaultValue) {
    try {
      return ReadOrWriteDefault(*registry, name, defaultValue);
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
      return defaultValue;
    }
  };
  THeldSettings held;
  // Steps 2 to 6 are one transaction: one snapshot to read, and the defaults
  // of a first start stored together.
  std::unique_ptr<reg::TRegUpdate> update;
  try {
    // 2.
    registry = std::make_unique<reg::TRegistry>();
    update = std::make_unique<reg::TRegUpdate>(*registry);
    registry->OpenKey(kSettingsKey, true);
  } catch (const std::exception&) {
    failure = std::current_exception();
    update.reset();
    registry.reset();
  }
  if (registry) {
    // 3. In the read order; the last three go into their controls at once.
    held.ComPort = readOrWriteDefault("ComPort", held.ComPort);
    held.FullCom = readOrWriteDefault("FullCom", held.FullCom);
    held.ComStatus = readOrWriteDefault("ComStatus", held.ComStatus);
    held.ConfLoad = readOrWriteDefault("ConfLoad", held.ConfLoad);
    ui->CheckBox5->setChecked(readOrWriteDefault("Freeze", ui->CheckBox5->isChecked()));
    ui->CheckBox4->setChecked(readOrWriteDefault("Startup", ui->CheckBox4->isChecked()));
    ui->Spin1->setValue(readOrWriteDefault("Delay", DelayValue()));
  }
  // 4.
  ui->DecPort->SetItemIndex(held.ComPort);
  ui->CheckBox1->setChecked(held.FullCom);
  ui->CheckBox2->setChecked(held.ComStatus);
  ui->CheckBox3->setChecked(held.ConfLoad);
  // 5.
  ui->Panel1->setVisible(ui->CheckBox2->isChecked());
  // 6.
  if (registry) {
    registry->CloseKey();
    try {
      update->Commit();
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
  }
  // 7.
  Dec->SetPort(ui->DecPort->Text());
  if (failure) std::rethrow_exception(failure);
}

void TMardelForm::SaveSettings() {
  reg::TRegistry registry;
  // One transaction: one sync, and all seven values stored or none.
  reg::TRegUpdate update(registry);
  // 1.
  registry.OpenKey(kSettingsKey, true);
  // 2.
  registry.WriteInteger("ComPort", ui->DecPort->ItemIndex());
  registry.WriteInteger("Delay", DelayValue());
  registry.WriteBool("FullCom", ui->CheckBox1->isChecked());
  registry.WriteBool("ComStatus", ui->CheckBox2->isChecked());
  registry.WriteBool("ConfLoad", ui->CheckBox3->isChecked());
  registry.WriteBool("Freeze", ui->CheckBox5->isChecked());
  registry.WriteBool("Startup", ui->CheckBox4->isChecked());
  // 3.
  registry.CloseKey();
  update.Commit();
}

void TMardelForm::RunSettingsStep(void (TMardelForm::*step)()) {
  try {
    (this->*step)();
  } catch (const std::exception& e) {
    // The exit buttons save twice: the same failure is shown only once.
    const QString message = QString::fromLocal8Bit(e.what());
    if (message == shownSettingsError_) return;
    shownSettingsError_ = message;
    win::ShowException(e);
  }
}
