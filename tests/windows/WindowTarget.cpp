// A window like the loader's for the window-socket tests: an editable combo
// box first, a line edit after it; a change of the box's text by the user (or
// a paste) shows it in the caption.
//
// WINDOW_TARGET_MODE: empty for that; "slow": the change takes 300 ms (stretched);
// "hang": a press of the box's button never returns; "nowindow": no socket
// is served, and the process id goes to the file WINDOW_TARGET_PIDFILE.
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <memory>
#include <thread>

#include "StartupShow.h"
#include "TestTime.h"
#include "WindowServer.h"

int main(int argc, char** argv) {
  const QString mode = qEnvironmentVariable("WINDOW_TARGET_MODE");
  // First of all, so a program ended early is still known by its id.
  if (mode == QLatin1String("nowindow")) {
    QFile pidFile(qEnvironmentVariable("WINDOW_TARGET_PIDFILE"));
    if (!pidFile.open(QIODevice::WriteOnly)) return 1;
    pidFile.write(QByteArray::number(qint64(::getpid())));
  }
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Target"));
  auto* layout = new QVBoxLayout(&window);
  // Made first, so it lies below the box: the box is the first tab stop the
  // dialog search finds from the top.
  auto* below = new QLineEdit(&window);
  auto* box = new QComboBox(&window);
  box->setEditable(true);
  layout->addWidget(box);
  layout->addWidget(below);
  QObject::connect(box->lineEdit(), &QLineEdit::textEdited, &window, [&](const QString& text) {
    if (mode == QLatin1String("slow"))
      std::this_thread::sleep_for(testtime::Limit(std::chrono::milliseconds(300)));
    window.setWindowTitle(QStringLiteral("Target ") + text);
  });
  // Hangs on the press, which needs nothing of the desktop's clipboard.
  struct HangOnPress : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonPress)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      return false;
    }
  } hangOnPress;
  if (mode == QLatin1String("hang")) box->installEventFilter(&hangOnPress);
  win::ShowMainWindow(window);
  std::unique_ptr<win::WindowServer> server;
  if (mode != QLatin1String("nowindow")) server = std::make_unique<win::WindowServer>(&window);
  return app.exec();
}
