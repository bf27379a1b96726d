#include "DesktopTime.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWidget>

namespace win {

namespace {

// Waits for the one property change we caused on our own window.
class PropertyChangeSeen : public QAbstractNativeEventFilter {
 public:
  PropertyChangeSeen(xcb_window_t window, xcb_atom_t atom) : window_(window), atom_(atom) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->window == window_ && change->atom == atom_) seen = true;
    return false;  // Qt still handles it: that is what takes the event's time
  }
  bool seen = false;

 private:
  xcb_window_t window_;
  xcb_atom_t atom_;
};

constexpr int kWaitMs = 1000;

}  // namespace

bool BringDesktopTimeUpToDate(QWidget* window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !window) return true;
  xcb_connection_t* connection = x11->connection();
  QWidget* top = window->window();
  if (!connection || !top->windowHandle()) return true;
  const auto id = xcb_window_t(top->winId());
  // Appending nothing to a property changes nothing, yet the server still
  // reports the change with its current time.
  PropertyChangeSeen filter(id, XCB_ATOM_WM_NAME);
  QCoreApplication::instance()->installNativeEventFilter(&filter);
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      0, nullptr);
  xcb_flush(connection);
  QElapsedTimer waited;
  waited.start();
  while (!filter.seen && waited.elapsed() < kWaitMs)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
  QCoreApplication::instance()->removeNativeEventFilter(&filter);
  return filter.seen;
}

}  // namespace win
