#include <QTabWidget>
#include <QToolButton>

#include "SDIMain.h"
#include "ui_SDIMain.h"

void TMardelForm::WireLogHandlers() {
  for (QToolButton* button : {ui->ToolButton20, ui->ToolButton23, ui->ToolButton27}) {
    connect(button, &QToolButton::clicked, this,
            [this, button] { win::Guarded([&] { ToolButton20Click(button); }); });
  }
  // The "Configuration" page has no log: lines meant for the page shown then go
  // to the write page that was shown last.
  connect(ui->PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
    if (index >= 0 && index <= 2) lastWritePage_ = index;
  });
}

TPageLog& TMardelForm::Log(int pageIndex) { return *logs_[pageIndex]; }

TPageLog& TMardelForm::GetActiveLog() {
  const int page = ui->PageControl1->currentIndex();
  return Log(page >= 0 && page <= 2 ? page : lastWritePage_);
}

TPageLog& TMardelForm::GetFileKindLog() {
  if (FileKind >= fkFlash && FileKind <= fkEeprom) return Log(FileKind);
  return GetActiveLog();
}

void TMardelForm::ToolButton20Click(QObject*) { GetActiveLog().Clear(); }
