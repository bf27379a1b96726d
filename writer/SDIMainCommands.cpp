/*
 * Each command helper forwards to the free function of the same name, passing the form's
 * RxPatterns and TxCommands tables and the state of CheckBox1. SendCommand writes a stored
 * command's bytes to the port Dec and records the command in the log.
 */
#include <QCheckBox>

#include "ComPort.h"
#include "SDIMain.h"
#include "ui_SDIMain.h"

void TMardelForm::WireCommandHandlers() {}

void TMardelForm::BuildCommandTables() { ::BuildCommandTables(RxPatterns, TxCommands); }

std::int32_t TMardelForm::FindRxPattern(const std::uint8_t* data, std::int32_t count) const {
  return ::FindRxPattern(RxPatterns, data, count);
}

void TMardelForm::SendCommand(std::int32_t index) {
  const TCommandEntry& command = *TxCommands.at(index);
  Dec->Write(command.Data.get(), command.Size);
  // The line goes to the log page of the chosen file kind, or to the active page when no file is
  // chosen. CheckBox1 selects the form of the line, as it does in FormatData.
  GetFileKindLog().Add(EntryLogLine(command, ui->CheckBox1->isChecked()), 0x800000);
}

QString TMardelForm::FormatData(const std::uint8_t* data, std::int32_t count) const {
  return ::FormatData(data, count, ui->CheckBox1->isChecked());
}

QString TMardelForm::MakePrintable(const std::uint8_t* data, std::int32_t count) const {
  return ::MakePrintable(data, count);
}

QString TMardelForm::MakeDotted(const std::uint8_t* data, std::int32_t count) const {
  return ::MakeDotted(data, count);
}
