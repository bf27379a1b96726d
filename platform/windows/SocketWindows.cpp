/*
 * Carries window calls over per-window sockets that started programs serve. WinExec starts a
 * program tied to this one and records its identity. WaitForStartedWindow, which uses up that
 * record, polls the runtime directory for the process's socket and turns it into a handle. Each
 * handle maps, under mutex_, to a Target holding a socket path, a process identity, a control id
 * and a program name. Calls copy the Target out with Find and reach it through Ask, which opens
 * one connection per request, checks who serves it, and waits for a framed reply while serving
 * events.
 */
#include "SocketWindows.h"

#include <signal.h>
#include <unistd.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "LocalSocket.h"
#include "RuntimeDir.h"
#include "SentMessageWait.h"
#include "StartupShow.h"
#include "TiedProcess.h"
#include "WindowServer.h"

namespace win {
namespace {

// WinExec's results.
constexpr unsigned kFileNotFound = 2;
constexpr unsigned kPathNotFound = 3;
constexpr unsigned kAccessDenied = 5;
constexpr unsigned kBadFormat = 11;
constexpr unsigned kStarted = 33;

// Both polling waits, for a window to appear and for a program to end, sleep this long between
// tries.
constexpr std::chrono::milliseconds kPollStep{10};

// The peer's credentials come from the kernel, so a socket at this path bound by another process
// or user fails the check. IsRunning's start time then tells apart a new process that reuses the
// id.
bool ServedBy(int fd, const ProcessIdentity& process) {
  const auto peer = local::PeerOf(fd);
  return peer && peer->pid == process.pid && peer->uid == ::getuid() && IsRunning(process);
}

}  // namespace

SocketWindows::SocketWindows() : SocketWindows(Timeouts{}) {}

SocketWindows::SocketWindows(Timeouts timeouts) : timeouts_(timeouts) {}

unsigned SocketWindows::WinExec(const QString& path, unsigned showCmd) {
  // Cleared first, so a failed start leaves nothing for WaitForStartedWindow to wait on.
  started_.reset();
  const QFileInfo file(path);
  // A missing file in an existing directory gives 2; a missing directory gives 3.
  if (!file.exists()) return file.dir().exists() ? kFileNotFound : kPathNotFound;
  if (!file.isFile()) return kBadFormat;
  if (!file.isExecutable()) return kAccessDenied;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The show command reaches the child only through this environment variable.
  environment.insert(QString::fromLatin1(kShowStateVariable), QString::number(showCmd));
  std::vector<std::string> entries;
  for (const QString& entry : environment.toStringList())
    entries.push_back(entry.toLocal8Bit().toStdString());
  // A started program holds what it opened (the loader: the port and the
  // image) and must not outlive us.
  const pid_t pid = StartTiedProcess(QFile::encodeName(file.absoluteFilePath()).toStdString(), entries);
  // A failed start is reported as a bad format.
  if (pid < 0) return kBadFormat;
  // Taken now, while it runs: its id may name another process once it ended.
  started_ = IdentifyProcess(pid_t(pid));
  // Kept so the handle made later can name the program in Ask's timeout message.
  startedProgram_ = file.fileName();
  return kStarted;
}

HWND SocketWindows::WaitForStartedWindow() {
  if (!started_) return 0;
  const ProcessIdentity process = *started_;
  // Cleared at once, so each start is waited on once: a second call returns 0.
  started_.reset();
  std::string directory;
  try {
    directory = runtimedir::Path();
  } catch (...) {
    // Its window could not be served there either: it would run unreachable.
    if (IsRunning(process)) ::kill(process.pid, SIGTERM);
    throw;
  }
  const std::string prefix = WindowSocketPrefix(directory, process.pid);
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.windowShown;
  for (;;) {
    if (!IsRunning(process)) return 0;
    std::error_code error;
    // With the error_code overload, an unreadable directory yields no entries and the loop keeps
    // polling until the deadline.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      const std::string path = entry.path().string();
      // rfind at position 0 is a starts-with test.
      if (path.rfind(prefix, 0) != 0 || !path.ends_with(".sock")) continue;
      // A socket that is not served yet fails here and is tried again on the next round.
      if (const HWND window = AttachWindow(path, process)) {
        std::lock_guard lock(mutex_);
        // Replaces the generic name AttachWindow gave, under the same lock that Find and NewHandle
        // take.
        targets_[window].program = startedProgram_;
        return window;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A program that shows no window in time would stay without a handle
      // to close it by, holding what it opened.
      if (IsRunning(process)) ::kill(process.pid, SIGTERM);
      return 0;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

HWND SocketWindows::AttachWindow(const std::string& socketPath, const ProcessIdentity& process) {
  const local::Fd fd = local::Connect(socketPath);
  if (!fd || !ServedBy(fd.Get(), process)) return 0;
  // Control 0 stands for the window itself rather than one of its controls.
  return NewHandle({socketPath, process, 0, QStringLiteral("The program")});
}

bool SocketWindows::WaitForWindowEnd(HWND window, std::chrono::milliseconds timeout) {
  const auto target = Find(window);
  // An unknown handle counts as already ended.
  if (!target) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits on the process, not the socket: the window counts as ended only once its program has
  // exited.
  while (IsRunning(target->process)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool SocketWindows::CloseWindow(HWND window) {
  const auto target = Find(window);
  if (!target) return false;
  const auto reply = Ask(*target, {wire::Op::Minimise});
  // No reply, including from an unknown handle, counts as not done.
  return reply && reply->result != 0;
}

bool SocketWindows::IsWindow(HWND window) {
  const auto target = Find(window);
  if (!target) return false;
  // Never connect on behalf of an ended process: its socket's path may be
  // someone else's now.
  if (!IsRunning(target->process)) return false;
  if (target->control == 0) {
    // The socket lives as long as its window: no need to wait on a busy peer.
    const local::Fd fd = local::Connect(target->socket);
    return fd && ServedBy(fd.Get(), target->process);
  }
  // For a control, the window itself is asked whether that control still exists.
  const auto reply = Ask(*target, {wire::Op::IsWindow});
  return reply && reply->result == 1;
}

HWND SocketWindows::GetNextDlgTabItem(HWND dialog, HWND control, bool previous) {
  // Only the search from the top, forward, is asked of the windows.
  if (control != 0 || previous) return 0;
  const auto target = Find(dialog);
  if (!target) return 0;
  const auto reply = Ask(*target, {wire::Op::FirstTabItem});
  // The result is the control's id within the window; 0 or less means it has no tab stop.
  if (!reply || reply->result <= 0) return 0;
  Target found = *target;
  // The control keeps the window's socket and process and differs only in control, so NewHandle
  // gives each control one handle of its own.
  found.control = std::uint64_t(reply->result);
  return NewHandle(std::move(found));
}

std::intptr_t SocketWindows::SendMessageA(HWND window, unsigned message, std::uintptr_t wParam,
                                          std::intptr_t lParam) {
  const auto target = Find(window);
  if (!target) return 0;
  wire::Request request{wire::Op::SendMessage};
  request.message = message;
  request.wParam = wParam;
  request.lParam = lParam;
  const auto reply = Ask(*target, request);
  // Every failure, an unknown handle included, reads as 0.
  return reply ? std::intptr_t(reply->result) : 0;
}

void SocketWindows::SetClipboardText(const QString& text) {
  // Without a QGuiApplication there is no clipboard to set.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw std::runtime_error("Cannot open clipboard");
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(text, QClipboard::Clipboard);
  // The desktop may refuse this program the clipboard.
  if (clipboard->text(QClipboard::Clipboard) != text) throw std::runtime_error("Cannot open clipboard");
}

bool SocketWindows::IsIconic(HWND window) {
  const auto target = Find(window);
  if (!target) return false;
  const auto reply = Ask(*target, {wire::Op::IsIconic});
  return reply && reply->result != 0;
}

QString SocketWindows::GetWindowTextA(HWND window) {
  const auto target = Find(window);
  if (!target) return {};
  const auto reply = Ask(*target, {wire::Op::GetText});
  return reply ? reply->text : QString();
}

std::optional<ProcessIdentity> SocketWindows::ProcessOf(HWND window) {
  const auto target = Find(window);
  if (!target) return std::nullopt;
  return target->process;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<SocketWindows::Target> SocketWindows::Find(HWND window) {
  std::lock_guard lock(mutex_);
  const auto found = targets_.find(window);
  if (found == targets_.end()) return std::nullopt;
  return found->second;
}

HWND SocketWindows::NewHandle(Target target) {
  std::lock_guard lock(mutex_);
  // The same socket, process and control give back the existing handle, so repeated attaches or
  // tab searches add no entries. The search is linear over every handle.
  for (const auto& [handle, known] : targets_)
    if (known.socket == target.socket && known.process == target.process &&
        known.control == target.control)
      return handle;
  // Each new target takes the next number from nextHandle_.
  const HWND handle = nextHandle_++;
  targets_.emplace(handle, std::move(target));
  return handle;
}

std::optional<wire::Reply> SocketWindows::Ask(const Target& target, const wire::Request& request) {
  // Checked before connecting, because an ended program's socket path may since have been bound by
  // another process.
  if (!IsRunning(target.process)) return std::nullopt;
  const local::Fd fd = local::Connect(target.socket);
  if (!fd || !ServedBy(fd.Get(), target.process)) return std::nullopt;
  wire::Request addressed = request;
  // The target's control is stamped on, so one socket serves both the window and its controls.
  addressed.control = target.control;
  const auto frame = wire::EncodeRequest(addressed);
  if (!local::SendFrame(fd.Get(), frame.data(), frame.size())) return std::nullopt;

  // The deadline counts from after the send and covers the whole reply, however many reads it
  // takes.
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.answer;
  QByteArray received;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With an answer timeout of 2000 ms, the message would end "within 2000 ms" and start with the
    // program's name.
    if (left.count() <= 0)
      throw std::runtime_error(QStringLiteral("%1 does not answer: its window did not handle a "
                                              "message within %2 ms")
                                   .arg(target.program)
                                   .arg(timeouts_.answer.count())
                                   .toStdString());
    // This thread keeps handling non-input events while it waits; a false return just loops back
    // to the deadline check.
    if (!WaitReadableServingEvents(fd.Get(), left)) continue;
    char buffer[512];
    const long got = local::ReadSome(fd.Get(), buffer, sizeof buffer);
    // -1 means nothing was there despite readiness, so it waits again.
    if (got == -1) continue;
    if (got <= 0) return std::nullopt;  // it ended without answering
    received.append(buffer, int(got));
    // ReplySize gives the full frame's length once the header has arrived.
    const auto size = wire::ReplySize(received.constData(), std::size_t(received.size()));
    if (!size) {
      // Too few bytes for a header means keep reading; a complete header that yields no size is
      // malformed.
      if (std::size_t(received.size()) < wire::kReplyHeaderSize) continue;
      throw std::runtime_error(
          QStringLiteral("%1 gave a malformed answer to a window message").arg(target.program).toStdString());
    }
    if (std::size_t(received.size()) < *size) continue;
    // Only the first size bytes are decoded; anything received past them is ignored.
    const auto reply = wire::DecodeReply(received.constData(), *size);
    // A reply saying there is no such window is reported the same way as an unreachable one.
    if (!reply || reply->status == wire::Status::NoWindow) return std::nullopt;
    return reply;
  }
}

}  // namespace win
