#include <QToolButton>

#include "SDIMain.h"
#include "ui_SDIMain.h"

void TMardelForm::WireWriteHandlers() {}

void TMardelForm::EnableWriteButtons() {
  WriterState = wsReady;
  for (QToolButton* button : {ui->ToolButton16, ui->ToolButton17, ui->ToolButton18,
                              ui->ToolButton19, ui->ToolButton24, ui->ToolButton28})
    button->setEnabled(true);
}

void TMardelForm::DisableWriteButtons() {
  WriterState = wsIdle;
  for (QToolButton* button : {ui->ToolButton16, ui->ToolButton17, ui->ToolButton18,
                              ui->ToolButton19, ui->ToolButton24, ui->ToolButton28})
    button->setEnabled(false);
}
