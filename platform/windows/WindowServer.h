#pragma once
// Serves one top-level window to the other programs of this user: a socket in
// the runtime directory named after this process, through which they send
// the window (and the controls it hands out) messages. Lives on the window's
// thread; every request is handled there, one at a time, and answered after
// it was handled.
//
// The socket's name is "window-<pid>-<start time>-<random>.sock", so a name
// is never used twice, and a client can tell the windows of a process it
// started. A program killed before it could remove its socket leaves it
// behind; so each server, as it starts, removes the window sockets that no
// process listens on any more. Peers of another user are refused at once; a
// request that is not exactly one well-formed frame closes its connection
// unanswered and changes nothing; a connection that sends nothing is dropped
// after a while.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "LocalSocket.h"
#include "WindowWire.h"

class QSocketNotifier;
class QTimer;

namespace win {

// The beginning of the socket names of process `pid` in `directory`.
std::string WindowSocketPrefix(const std::string& directory, pid_t pid);

// Removes the window sockets in `directory` that a connect finds refused: no
// process listens on them. The pid in a name is not looked at: a program in
// another pid namespace that shares the directory names its sockets by ids
// that mean nothing here. Anything else is left alone.
void RemoveEndedWindowSockets(const std::string& directory);

class WindowServer : public QObject {
 public:
  using TabSearch = std::function<QWidget*(QWidget* window)>;
  struct Options {
    TabSearch tabSearch;  // empty: the window system's dialog search
    uid_t acceptedUid;  // the peers served; this process's user unless set
    std::chrono::milliseconds idleLimit{5000};
    Options();
  };

  // Starts serving `window`; throws std::runtime_error when the runtime
  // directory or the socket cannot be made.
  explicit WindowServer(QWidget* window, Options options = {});
  ~WindowServer() override;  // the socket goes with the server

  const std::string& SocketPath() const { return path_; }

 private:
  struct Connection;
  void AcceptWaiting();
  void ReadFrom(int fd);
  void Drop(int fd);
  void DropIdle();
  wire::Reply Handle(const wire::Request& request);
  QWidget* Widget(std::uint64_t control) const;
  std::uint64_t ControlId(QWidget* widget);

  QPointer<QWidget> window_;
  Options options_;
  std::string path_;
  local::Fd listener_;
  QSocketNotifier* listening_ = nullptr;
  QTimer* sweep_ = nullptr;
  std::map<int, std::unique_ptr<Connection>> connections_;
  // Controls handed out, by id; an id is never given to another control.
  std::map<std::uint64_t, QPointer<QWidget>> controls_;
  std::uint64_t nextControl_ = 1;
};

}  // namespace win
