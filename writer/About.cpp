/*
 * Sets up the about dialog from its generated form, gives it a fixed-size frame with only a title
 * and close button, and centres it on the primary screen; the destructor frees the form.
 */
#include "About.h"

#include <QGuiApplication>
#include <QScreen>

#include "ui_About.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), ui(new Ui::TAboutBox) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  // With no primary screen the dialog keeps the position Qt gives it.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

TAboutBox::~TAboutBox() { delete ui; }
