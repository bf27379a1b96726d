/*
 * Serves one Qt window over a Unix socket, all on the window's thread. The constructor removes
 * sockets no process listens on, names and binds its own, and attaches a notifier so that
 * AcceptWaiting runs for waiting peers. Each accepted peer gets a Connection with its own
 * notifier. ReadFrom gathers bytes until one fixed-size request is there, Handle carries it out on
 * a widget, and the reply goes out before the connection is destroyed. A one-second timer drops
 * connections older than the idle limit. Controls that are handed out get ids, which controls_
 * maps to QPointers.
 */
#include "WindowServer.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <unistd.h>

#include "DesktopTime.h"
#include "DlgTabSearch.h"
#include "ProcessIdentity.h"
#include "RuntimeDir.h"
#include "WinApi.h"

namespace win {

namespace {

// A peer accepted past this many open connections is let go at once without a reply.
constexpr std::size_t kMostConnections = 32;

void PressLeftButton(QWidget* target, std::int64_t lParam) {
  // The position as the message packs it: x in the low word, y in the high
  // word, both signed, from the control's top-left corner.
  const QPointF at(std::int16_t(lParam & 0xFFFF), std::int16_t((lParam >> 16) & 0xFFFF));
  QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
}

void Paste(QWidget* target) {
  BringDesktopTimeUpToDate(target);
  // A non-editable combo box has no line edit, so a paste to it does nothing.
  if (auto* combo = qobject_cast<QComboBox*>(target)) {
    if (combo->lineEdit()) combo->lineEdit()->paste();
  } else if (auto* edit = qobject_cast<QLineEdit*>(target)) {
    edit->paste();
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(target)) {
    plain->paste();
  } else if (auto* rich = qobject_cast<QTextEdit*>(target)) {
    rich->paste();
  }
}

void Deliver(QWidget* target, std::uint32_t message, std::int64_t lParam) {
  switch (message) {
    case WM_CLOSE: target->close(); break;
    case WM_LBUTTONDOWN: PressLeftButton(target, lParam); break;
    case WM_PASTE: Paste(target); break;
    default: break;  // a message the window does not handle does nothing
  }
}

QString TextOf(QWidget* target) {
  // Top-level windows answer with their caption, combo boxes and line edits with their text, and
  // any other widget with an empty string.
  if (target->isWindow()) return target->windowTitle();
  if (auto* combo = qobject_cast<QComboBox*>(target)) return combo->currentText();
  if (auto* edit = qobject_cast<QLineEdit*>(target)) return edit->text();
  return {};
}

}  // namespace

std::string WindowSocketPrefix(const std::string& directory, pid_t pid) {
  return directory + "/window-" + std::to_string(pid) + "-";
}

void RemoveEndedWindowSockets(const std::string& directory) {
  std::error_code error;
  // Errors are collected in `error` and not thrown, so a missing or unreadable directory removes
  // nothing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("window-") || !name.ends_with(".sock")) continue;
    if (!entry.is_socket(error)) continue;
    if (local::Refused(entry.path().string())) ::unlink(entry.path().c_str());
  }
}

struct WindowServer::Connection {
  local::Fd fd;
  std::unique_ptr<QSocketNotifier> readable;
  QByteArray received;
  QElapsedTimer age;
};

WindowServer::Options::Options() : acceptedUid(::getuid()) {}

WindowServer::WindowServer(QWidget* window, Options options)
    : QObject(nullptr), window_(window), options_(std::move(options)) {
  const std::string directory = runtimedir::Path();
  RemoveEndedWindowSockets(directory);
  // Who cannot see itself among the processes names its socket without a
  // start time.
  const auto self = IdentifyProcess(::getpid());
  const std::string start = self ? std::to_string(self->startTime) + "-" : std::string();
  // 64 random bits in hex keep the names of several servers in one process apart.
  const QString nonce = QString::number(QRandomGenerator::system()->generate64(), 16);
  path_ = WindowSocketPrefix(directory, ::getpid()) + start + nonce.toStdString() + ".sock";
  listener_ = local::Listen(path_);
  // The notifier and the timer have this object as their parent, so Qt deletes them along with the
  // server.
  listening_ = new QSocketNotifier(listener_.Get(), QSocketNotifier::Read, this);
  connect(listening_, &QSocketNotifier::activated, this, [this] { AcceptWaiting(); });
  sweep_ = new QTimer(this);
  sweep_->setInterval(1000);
  connect(sweep_, &QTimer::timeout, this, [this] { DropIdle(); });
  sweep_->start();
}

WindowServer::~WindowServer() {
  // Connections, with their notifiers and descriptors, are released before the socket file is
  // unlinked.
  connections_.clear();
  ::unlink(path_.c_str());
}

void WindowServer::AcceptWaiting() {
  for (;;) {
    local::Fd fd = local::Accept(listener_.Get());
    // An empty descriptor ends the loop; until then, every waiting peer is taken in this one
    // activation.
    if (!fd) return;
    const auto peer = local::PeerOf(fd.Get());
    if (!peer || peer->uid != options_.acceptedUid) continue;  // closed unanswered
    if (connections_.size() >= kMostConnections) continue;
    auto connection = std::make_unique<Connection>();
    // The descriptor number is read before the move, because the table is keyed by it and the
    // lambda finds the connection by it.
    const int key = fd.Get();
    connection->fd = std::move(fd);
    // The notifier has no Qt parent; the Connection owns it, so erasing the table entry removes
    // both.
    connection->readable = std::make_unique<QSocketNotifier>(key, QSocketNotifier::Read);
    connect(connection->readable.get(), &QSocketNotifier::activated, this,
            [this, key] { ReadFrom(key); });
    connection->age.start();
    connections_[key] = std::move(connection);
  }
}

void WindowServer::ReadFrom(int fd) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  // The buffer holds one byte more than a request. Example: a request is 36 bytes; with 10 held,
  // up to 27 more are read, so a peer that sends too much ends up with 37 bytes, and DecodeRequest
  // refuses them.
  char buffer[wire::kRequestSize + 1];
  const long got = local::ReadSome(fd, buffer, sizeof buffer - std::size_t(connection.received.size()));
  // -1 leaves the connection waiting for more bytes; 0 or any other negative count drops it.
  if (got == -1) return;
  if (got <= 0) {
    Drop(fd);
    return;
  }
  connection.received.append(buffer, int(got));
  // Until a whole request has arrived, the connection waits for the next notification.
  if (std::size_t(connection.received.size()) < wire::kRequestSize) return;
  const auto request =
      wire::DecodeRequest(connection.received.constData(), std::size_t(connection.received.size()));
  // The connection leaves the table before the request runs: what the request
  // runs may come back here (a nested event loop) and must not find it.
  std::unique_ptr<Connection> taken = std::move(found->second);
  connections_.erase(found);
  // The notifier is disabled so that no further activation reaches ReadFrom for this descriptor
  // while the request runs.
  taken->readable->setEnabled(false);
  if (!request) return;  // malformed: closed unanswered
  const QByteArray reply = wire::EncodeReply(Handle(*request));
  // `taken` goes out of scope on return and closes the connection, so each connection carries one
  // request and one reply.
  local::SendFrame(taken->fd.Get(), reply.constData(), std::size_t(reply.size()));
}

void WindowServer::Drop(int fd) { connections_.erase(fd); }

void WindowServer::DropIdle() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Age counts from accept, so a connection older than the limit is dropped even if it has sent
    // part of a request.
    if (it->second->age.elapsed() > options_.idleLimit.count())
      it = connections_.erase(it);
    else
      ++it;
  }
}

QWidget* WindowServer::Widget(std::uint64_t control) const {
  // Id 0 always names the served window; it reads null once that window is destroyed, because
  // window_ is a QPointer.
  if (control == 0) return window_.data();
  const auto found = controls_.find(control);
  // The QPointer of a destroyed control reads null, so requests for it are answered NoWindow.
  return found == controls_.end() ? nullptr : found->second.data();
}

std::uint64_t WindowServer::ControlId(QWidget* widget) {
  if (widget == window_) return 0;
  // Searching first keeps one id per widget; ids only grow and entries are never removed, so no id
  // is given to another control.
  for (const auto& [id, control] : controls_)
    if (control == widget) return id;
  const std::uint64_t id = nextControl_++;
  controls_[id] = widget;
  return id;
}

wire::Reply WindowServer::Handle(const wire::Request& request) {
  wire::Reply reply;
  QWidget* target = Widget(request.control);
  if (!target) {
    reply.status = wire::Status::NoWindow;
    return reply;
  }
  Guarded([&] {
    switch (request.op) {
      case wire::Op::SendMessage: Deliver(target, request.message, request.lParam); break;
      case wire::Op::FirstTabItem: {
        QWidget* found = options_.tabSearch ? options_.tabSearch(target) : FirstDlgTabItem(target);
        // 0 means none; the window itself is never its own tab stop.
        reply.result = found && found != window_ ? std::int64_t(ControlId(found)) : 0;
        break;
      }
      case wire::Op::Minimise:
        // Only a top-level window minimises; for a child control, result stays 0.
        if (target->isWindow()) {
          target->showMinimized();
          reply.result = 1;
        }
        break;
      case wire::Op::IsIconic: reply.result = target->isMinimized() ? 1 : 0; break;
      case wire::Op::GetText: reply.text = TextOf(target); break;
      // Reaching here means Widget found a live target; a gone one was answered NoWindow above.
      case wire::Op::IsWindow: reply.result = 1; break;
    }
  });
  return reply;
}

}  // namespace win
