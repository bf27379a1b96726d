// The writer's window saving its settings over and over, each time with
// values that belong together: save i stores "Delay" = i and every switch and
// "ComPort" = i % 2. Killed from outside at any moment.
// Usage: writer_save_loop <store file>
#include <QApplication>
#include <QCheckBox>
#include <QSpinBox>
#include <cstdio>

#include "ComComboBox.h"
#include "SDIMain.h"
#include "ScriptedDevice.h"
#include "ui_SDIMain.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("JAQ_REGISTRY_FILE", argv[1]);
  QApplication app(argc, argv);
  TMardelPlatform platform;
  platform.SerialDevices = comport::ScriptedFactory(std::make_shared<comport::ScriptedLine>());
  platform.EnumPorts = [] { return QStringList{"COM1", "COM2"}; };
  TMardelForm form(std::move(platform));
  Ui::TMardelForm& ui = *form.ui;
  // Go on from the last save the store holds, so every save is a new one.
  for (int i = form.DelayValue() + 1;; ++i) {
    const bool on = i % 2;
    ui.DecPort->SetItemIndex(i % 2);
    ui.Spin1->setValue(i);
    for (QCheckBox* box : {ui.CheckBox1, ui.CheckBox2, ui.CheckBox3, ui.CheckBox4, ui.CheckBox5})
      box->setChecked(on);
    form.SaveSettings();
  }
}
