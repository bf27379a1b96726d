// A window like the loader's for the window-socket tests: an editable combo
// box first, a line edit after it; a change of the box's text by the user (or
// a paste) shows it in the caption.
//
// WINDOW_TARGET_MODE: empty for that; "slow": the change takes 300 ms (stretched);
// "hang": a press of the box's button never returns; "nowindow": no socket
// is served, and the process id goes to the file WINDOW_TARGET_PIDFILE;
// "nonews": the desktop's news of a new clipboard owner never reaches the
// program, so the claim leaves it with the time of its last own event.
#include <unistd.h>

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "StartupShow.h"
#include "TestTime.h"
#include "WindowServer.h"

namespace {

// Swallows the XFIXES selection notifications, whose time Qt would take.
class NoSelectionNews : public QAbstractNativeEventFilter {
 public:
  explicit NoSelectionNews(xcb_connection_t* connection) {
    const char name[] = "XFIXES";
    const xcb_query_extension_cookie_t cookie =
        xcb_query_extension(connection, sizeof name - 1, name);
    if (xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr)) {
      if (reply->present) selectionNotify_ = reply->first_event;  // the extension's event 0
      std::free(reply);
    }
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || selectionNotify_ < 0) return false;
    return (static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f) == selectionNotify_;
  }

 private:
  int selectionNotify_ = -1;
};

}  // namespace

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
  std::unique_ptr<NoSelectionNews> noNews;
  if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
      x11 && mode == QLatin1String("nonews")) {
    noNews = std::make_unique<NoSelectionNews>(x11->connection());
    app.installNativeEventFilter(noNews.get());
  }
  win::ShowMainWindow(window);
  std::unique_ptr<win::WindowServer> server;
  if (mode != QLatin1String("nowindow")) server = std::make_unique<win::WindowServer>(&window);
  return app.exec();
}
