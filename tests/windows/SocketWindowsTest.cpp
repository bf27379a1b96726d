// The window sockets between real processes: the programs' windows found by
// the process that was started, messages handled on the target's UI thread,
// the clipboard handed over, and what is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>

#include "DesktopTime.h"
#include "LocalSocket.h"
#include "ProcessIdentity.h"
#include "SocketWindows.h"
#include "TestTime.h"
#include "UiQueue.h"
#include "WindowServer.h"
#include "WindowWire.h"

namespace {

using namespace std::chrono_literals;

// Polls done, running events for up to 10 ms and sleeping 2 ms between checks. The limit is scaled
// by testtime::Ms, so the default 20000 becomes 40000 with a scale of 2. It returns false on
// timeout without checking done once more.
template <class F>
bool WaitFor(F done, int ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > testtime::Ms(ms)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// Generous: programs start slowly under the sanitizers on a loaded machine.
const win::SocketWindows::Timeouts kPatient{testtime::Limit(20000ms), testtime::Limit(20000ms)};

// Each test gets its own temporary runtime directory through XDG_RUNTIME_DIR, so sockets left by
// one test never meet another test's; Sockets() lists that directory's jaq subdirectory.
class SocketWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // WINDOW_TARGET_MODE is inherited by started programs, so it is cleared here and set again by
    // each Start.
    qunsetenv("WINDOW_TARGET_MODE");
  }
  // Kills every started program that is still running, checked by its recorded identity, so none
  // outlives the test.
  void TearDown() override {
    for (const auto& process : started)
      if (win::IsRunning(process)) ::kill(process.pid, SIGKILL);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("WINDOW_TARGET_MODE");
  }

  // WinExec follows the Windows convention of returning more than 31 on success. The process is
  // recorded for TearDown only when ProcessOf finds one for the window, so a start that gives no
  // window leaves nothing to kill.
  win::HWND Start(win::SocketWindows& through, const char* mode = "",
                  unsigned show = win::SW_SHOWMINIMIZED) {
    qputenv("WINDOW_TARGET_MODE", mode);
    EXPECT_GT(through.WinExec(WINDOW_TARGET, show), 31u);
    const win::HWND window = through.WaitForStartedWindow();
    if (const auto process = through.ProcessOf(window)) started.push_back(*process);
    return window;
  }
  win::HWND Start(const char* mode = "", unsigned show = win::SW_SHOWMINIMIZED) {
    return Start(windows, mode, show);
  }

  // directory_iterator throws if the jaq directory does not exist yet, so this is called only
  // after a program has been started.
  std::vector<std::string> Sockets() {
    std::vector<std::string> paths;
    for (const auto& entry :
         std::filesystem::directory_iterator(runtime.path().toStdString() + "/jaq"))
      paths.push_back(entry.path().string());
    return paths;
  }

  QTemporaryDir runtime;
  win::SocketWindows windows{kPatient};
  // Identities of started programs, used by TearDown.
  std::vector<win::ProcessIdentity> started;
};

TEST_F(SocketWindowsTest, EachStartGivesTheWindowOfTheProcessItStarted) {
  const win::HWND first = Start();
  // Show command 1 is expected to give a window that is not minimised, unlike the default
  // SW_SHOWMINIMIZED of the first start.
  const win::HWND second = Start("", 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(windows.ProcessOf(first)->pid, windows.ProcessOf(second)->pid);
  EXPECT_TRUE(windows.IsWindow(first));
  EXPECT_TRUE(windows.IsIconic(first)) << "started minimised";
  EXPECT_FALSE(windows.IsIconic(second)) << "started normal";
  EXPECT_TRUE(windows.CloseWindow(second));
  EXPECT_TRUE(windows.IsIconic(second)) << "CloseWindow minimises";
  EXPECT_TRUE(windows.IsWindow(second)) << "and does not close";
  // Both starts have already been matched to their windows, so a third wait has nothing left to
  // return.
  EXPECT_EQ(windows.WaitForStartedWindow(), 0u) << "one window for one start";
}

// The owner of the clipboard refuses a request older than its own claim. A
// target that saw no event since the owner took the clipboard (a minimised
// loader that handles the paste before the desktop's news of the new owner,
// which it gets here never) still gets the text, at every paste.
TEST_F(SocketWindowsTest, PasteReachesATargetThatSawNoEventSinceTheOwnerTookTheClipboard) {
  const win::HWND window = Start("nonews");
  ASSERT_NE(window, 0u);
  const win::HWND box = windows.GetNextDlgTabItem(window, 0, false);
  ASSERT_NE(box, 0u);
  QWidget owner;
  owner.show();
  // The owner must be exposed before BringDesktopTimeUpToDate can give it an event of its own.
  ASSERT_TRUE(WaitFor([&] { return owner.windowHandle() && owner.windowHandle()->isExposed(); }));
  for (int round = 1; round <= 3; ++round) {
    // Each paste appends to the box's text, so the text is read again every round. For example,
    // after round 2 it ends with "/images/round-1.bin/images/round-2.bin".
    const QString before = windows.GetWindowTextA(box);
    // An event of the owner's own, later than anything the target has seen.
    ASSERT_TRUE(win::BringDesktopTimeUpToDate(&owner));
    const QString path = QStringLiteral("/images/round-%1.bin").arg(round);
    windows.SetClipboardText(path);
    EXPECT_EQ(windows.SendMessageA(box, win::WM_PASTE, 0, 0), 0);
    EXPECT_EQ(windows.GetWindowTextA(box), before + path) << "paste " << round;
  }
}

TEST_F(SocketWindowsTest, PasteIntoTheFirstTabStopTakesTheDesktopClipboard) {
  const win::HWND window = Start();
  ASSERT_NE(window, 0u);
  const QString path = QStringLiteral("/images/flash image.bin");
  windows.SetClipboardText(path);
  const QMimeData* content = QGuiApplication::clipboard()->mimeData();
  // Only plain text is offered on the clipboard, no other format.
  EXPECT_EQ(content->formats(), QStringList({"text/plain"}));
  EXPECT_EQ(content->text(), path);

  const win::HWND box = windows.GetNextDlgTabItem(window, 0, false);
  ASSERT_NE(box, 0u);
  EXPECT_NE(box, window);
  EXPECT_EQ(windows.GetNextDlgTabItem(window, 0, false), box) << "one handle per control";
  EXPECT_EQ(windows.GetNextDlgTabItem(window, box, false), 0u) << "only the search from the top";
  // lParam carries x = 25 in the low word and y = 30 in the high word: 25 | (30 << 16) = 1966105.
  EXPECT_EQ(windows.SendMessageA(box, win::WM_LBUTTONDOWN, win::MK_LBUTTON, 25 | (30 << 16)), 0);
  EXPECT_EQ(windows.GetWindowTextA(window), "Target") << "the press opens nothing";
  windows.SendMessageA(box, win::WM_PASTE, 0, 0);
  // Handled before the send returned: no waiting here.
  EXPECT_EQ(windows.GetWindowTextA(window), "Target " + path);
  EXPECT_EQ(windows.GetWindowTextA(box), path);
}

TEST_F(SocketWindowsTest, HandleOfAnEndedWindowNeverReachesALaterOne) {
  const win::HWND ended = Start();
  ASSERT_NE(ended, 0u);
  const win::HWND box = windows.GetNextDlgTabItem(ended, 0, false);
  const auto sockets = Sockets();
  // One start gives exactly one socket in the directory; its path is reused below.
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(windows.SendMessageA(ended, win::WM_CLOSE, 0, 0), 0);
  // This 20 s limit is not scaled by testtime.
  ASSERT_TRUE(windows.WaitForWindowEnd(ended, 20s));
  EXPECT_FALSE(windows.IsWindow(ended));
  EXPECT_FALSE(windows.IsWindow(box));

  // Another process serves a window now, and one of ours listens at the
  // ended window's very path.
  const win::HWND later = Start();
  ASSERT_NE(later, 0u);
  // Sockets made with Listen here stay open until the Fd is destroyed.
  win::local::Fd impostor = win::local::Listen(sockets[0]);
  EXPECT_FALSE(windows.IsWindow(ended));
  EXPECT_EQ(windows.SendMessageA(ended, win::WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(windows.SendMessageA(box, win::WM_PASTE, 0, 0), 0);
  EXPECT_FALSE(win::local::Accept(impostor.Get())) << "nothing connected to the impostor";
  EXPECT_TRUE(windows.IsWindow(later));
  EXPECT_EQ(windows.GetWindowTextA(later), "Target");
  // With a 0 ms limit, the call answers at once for a window that has already ended. A live window
  // does not end within 50 ms, so the next call gives false.
  EXPECT_TRUE(windows.WaitForWindowEnd(ended, 0ms));
  EXPECT_FALSE(windows.WaitForWindowEnd(later, 50ms));
}

// The id of a process that has ended and been reaped.
pid_t EndedProcessId() {
  // The child calls _exit so that it runs no exit handlers or test code of the parent. It is
  // reaped before its pid is returned, so no process runs under that pid when the function
  // returns.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A pid says nothing of a socket made in another pid namespace that shares
// the runtime directory (a container, a sandbox): only a refused connect
// tells a socket that no one listens on.
TEST_F(SocketWindowsTest, ProgramThatStartsRemovesOnlyTheSocketsNoOneListensOn) {
  const std::string directory = runtime.path().toStdString() + "/jaq";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(directory)));
  ::chmod(directory.c_str(), 0700);
  const win::ProcessIdentity self = *win::IdentifyProcess(::getpid());
  const std::string ended = std::to_string(EndedProcessId());
  const std::string selfPid = std::to_string(self.pid);
  const std::string selfStart = std::to_string(self.startTime);
  // Same pid as this process, but a start time that does not match it.
  const std::string otherStart = std::to_string(self.startTime + 1);
  enum Kind { Dead, Listening, NoSocket };
  const struct {
    std::string name;
    Kind kind;
    bool stays;
  } cases[] = {
      {"window-" + ended + "-" + selfStart + "-1a.sock", Dead, false},  // killed program
      {"window-" + ended + "-3c.sock", Dead, false},  // an older build's name
      {"window-" + selfPid + "-" + selfStart + "-4d.sock", Dead, false},  // named after a live one
      {"window-" + ended + "-" + selfStart + "-2b.sock", Listening, true},  // its pid runs nothing here
      {"window-" + selfPid + "-" + otherStart + "-5e.sock", Listening, true},  // runs another process here
      {"window-" + ended + "-6e.sock", Listening, true},
      {"window-" + ended + "-" + selfStart + "-6f.sock", NoSocket, true},
      {"receiver-serial.sock", Dead, true},
  };
  // Keeps the listening sockets open until the test ends, so they are still listening when Start
  // runs. The Dead ones close when their Fd leaves the else block.
  std::vector<win::local::Fd> listening;
  for (const auto& c : cases) {
    const std::string path = directory + "/" + c.name;
    if (c.kind == NoSocket) {
      QFile file(QString::fromStdString(path));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    } else {
      // The file stays when the listener goes, as after a kill.
      win::local::Fd fd = win::local::Listen(path);
      if (c.kind == Listening) listening.push_back(std::move(fd));
    }
  }
  // Starting a program is what triggers the cleanup checked below. The expectations: sockets no
  // one listens on are gone whatever their name holds, listening ones and plain files stay, and
  // the receiver-serial name is left alone even with no listener.
  const win::HWND window = Start();
  ASSERT_NE(window, 0u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(directory + "/" + c.name), c.stays) << c.name;
  }
  const auto process = windows.ProcessOf(window);
  ASSERT_TRUE(process);
  // The started program's own socket name begins with its pid and start time, for example
  // "window-1234-5678-".
  const std::string own = "window-" + std::to_string(process->pid) + "-" +
                          std::to_string(process->startTime) + "-";
  int served = 0;
  for (const auto& path : Sockets())
    served += std::filesystem::path(path).filename().string().starts_with(own);
  EXPECT_EQ(served, 1) << "the started program serves under its id and start time";
}

TEST_F(SocketWindowsTest, WindowThatDoesNotAnswerEndsTheWaitWithAnError) {
  // The window's answers before the hang must come within the limit too.
  const auto limit = testtime::Limit(1500ms);
  // Only the answer limit is shortened; the window still gets the patient limit to appear.
  win::SocketWindows impatient({kPatient.windowShown, limit});
  const win::HWND window = Start(impatient, "hang");
  ASSERT_NE(window, 0u);
  const win::HWND box = impatient.GetNextDlgTabItem(window, 0, false);
  ASSERT_NE(box, 0u);
  try {
    // In "hang" mode this send is expected to throw std::runtime_error instead of returning. The
    // text checked below gives the limit in milliseconds.
    impatient.SendMessageA(box, win::WM_LBUTTONDOWN, win::MK_LBUTTON, 25 | (30 << 16));
    ADD_FAILURE() << "a window that never answers ended the wait as handled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "window_target does not answer: its window did not handle a message within " +
                  std::to_string(limit.count()) + " ms");
  }
  EXPECT_TRUE(impatient.IsWindow(window)) << "asked without waiting on the busy window";
}

TEST_F(SocketWindowsTest, ProgramThatShowsNoWindowInTimeIsEnded) {
  // The program must get to write its pid file within the limit.
  win::SocketWindows impatient({testtime::Limit(1500ms), kPatient.answer});
  const QString pidFile = runtime.filePath("target.pid");
  // The target writes its pid to this file, so the test can see that it ran and then check that it
  // was ended.
  qputenv("WINDOW_TARGET_PIDFILE", pidFile.toLocal8Bit());
  qputenv("WINDOW_TARGET_MODE", "nowindow");
  ASSERT_GT(impatient.WinExec(WINDOW_TARGET, win::SW_SHOWMINIMIZED), 31u);
  EXPECT_EQ(impatient.WaitForStartedWindow(), 0u);
  qunsetenv("WINDOW_TARGET_PIDFILE");
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the program did not get to run";
  const pid_t pid = pid_t(file.readAll().toLongLong());
  ASSERT_GT(pid, 0);
  // The program counts as ended once IdentifyProcess can no longer find its pid.
  EXPECT_TRUE(WaitFor([&] { return !win::IdentifyProcess(pid); })) << "still running";
}

struct FailedStart {
  const char* name;
  QString path;  // within the temporary directory
  bool makeFile, makeDirectory;
  unsigned result;
};
// Lets gtest print a failing parameter by its name.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class FailedStarts : public SocketWindowsTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStarts, AreReportedByTheResultAndGiveNoWindow) {
  const FailedStart& c = GetParam();
  const QString path = runtime.filePath(c.path);
  if (c.makeFile) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file is created without an execute bit, so it is a script that cannot be run.
    file.write("#!/bin/sh\n");  // not executable
  }
  if (c.makeDirectory) ASSERT_TRUE(QDir().mkpath(path));
  // The expected result differs by case: 2, 3, 5 or 11, all at most 31.
  EXPECT_EQ(windows.WinExec(path, win::SW_SHOWMINIMIZED), c.result);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(windows.WaitForStartedWindow(), 0u);
  // When WinExec failed there is no process, so the wait must return well inside a scaled second.
  EXPECT_LT(clock.elapsed(), testtime::Ms(1000)) << "nothing started: nothing to wait for";
}

// Each parameter's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    SocketWindows, FailedStarts,
    ::testing::Values(FailedStart{"NoSuchFile", "Jaq_par", false, false, 2},
                      FailedStart{"NoSuchDirectory", "gone/Jaq_par", false, false, 3},
                      FailedStart{"NotExecutable", "Jaq_par", true, false, 5},
                      FailedStart{"ADirectory", "Jaq_par", false, true, 11}),
    [](const auto& info) { return std::string(info.param.name); });

// What the serial port's event thread does: it posts a call to the UI thread
// through the port's own queue and waits until it has run.
class PortHandOff {
 public:
  explicit PortHandOff(std::function<void()> onUiThread) : run_(std::move(onUiThread)) {}
  // Blocks the calling thread until the UI thread has run the call. done_ is never reset, so each
  // object serves one hand-over.
  void HandOverAndWait() {
    queue_.Post([this] { Run(); });
    std::unique_lock lock(mutex_);
    ran_.wait(lock, [&] { return done_; });
  }

 private:
  // done_ is set under the mutex before notifying, so the waiter's predicate cannot miss the
  // change.
  void Run() {
    run_();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ran_.notify_all();
  }
  std::function<void()> run_;
  win::UiQueue queue_;
  std::mutex mutex_;
  std::condition_variable ran_;
  bool done_ = false;
};

TEST_F(SocketWindowsTest, WaitRunsQueuedCallsButHoldsTimerTicksUntilAfterIt) {
  const win::HWND window = Start("slow");
  ASSERT_NE(window, 0u);
  windows.SetClipboardText(QStringLiteral("/img/a.bin"));
  const win::HWND box = windows.GetNextDlgTabItem(window, 0, false);
  ASSERT_NE(box, 0u);

  // The timer and hand-off callbacks read these flags to tell whether they ran while SendMessageA
  // was waiting.
  bool sending = false;
  int ticksInside = 0, ticks = 0, queuedInside = 0;
  bool singleShotFired = false;
  QTimer repeating;
  repeating.setInterval(5);
  QObject::connect(&repeating, &QTimer::timeout, [&] {
    ++ticks;
    ticksInside += sending;
  });
  repeating.start();
  // With a 20 ms delay, this single shot falls due during the slow target's paste.
  QTimer::singleShot(20, [&] { singleShotFired = true; });
  PortHandOff handOff([&] { queuedInside += sending; });
  // Hands over once the send is under way: the change takes the target
  // longer than any hand-off needs to arrive.
  std::atomic<bool> sendBegun{false};
  // The port thread waits for sendBegun, so its hand-off arrives only while the send is under way.
  std::thread port([&] {
    while (!sendBegun) QThread::msleep(1);
    handOff.HandOverAndWait();
  });
  // Ticks from before the send are dropped, so the later check sees only ticks held by the wait.
  ticks = 0;
  sending = true;
  // Set after sending, so any hand-off that follows is counted as inside the send.
  sendBegun = true;
  windows.SendMessageA(box, win::WM_PASTE, 0, 0);
  sending = false;
  // join blocks the UI thread, so the hand-off must already have run inside the send for this to
  // return.
  port.join();
  EXPECT_EQ(queuedInside, 1) << "the hand-off ran while the send waited";
  EXPECT_EQ(ticksInside, 0) << "no timer tick inside the wait";
  EXPECT_FALSE(singleShotFired) << "held until the wait ended";
  // Held ticks and the single shot must still arrive once the wait has ended.
  EXPECT_TRUE(WaitFor([&] { return singleShotFired && ticks > 0; })) << "held ticks were lost";
  EXPECT_EQ(windows.GetWindowTextA(window), "Target /img/a.bin");
}

// A window of this process, served in-process: the send's wait lets the
// server answer.
class ServedHere : public SocketWindowsTest {
 protected:
  // A widget with one line edit, shown so that servers attached to it in the tests serve a visible
  // window.
  void SetUp() override {
    SocketWindowsTest::SetUp();
    widget.setWindowTitle(QStringLiteral("Window"));
    auto* layout = new QVBoxLayout(&widget);
    edit = new QLineEdit(&widget);
    layout->addWidget(edit);
    widget.show();
  }
  win::HWND Attach(const win::WindowServer& server) {
    // Attaches to the server's socket as a window of this very process.
    return windows.AttachWindow(server.SocketPath(), *win::IdentifyProcess(::getpid()));
  }
  // Sends raw bytes; true when the server closed the connection without an answer.
  bool ClosedUnanswered(const win::WindowServer& server, const QByteArray& bytes,
                        bool finish = true) {
    // Gives false when it cannot connect or send, so only a server that took the bytes can count
    // as closing unanswered.
    win::local::Fd fd = win::local::Connect(server.SocketPath());
    if (!fd) return false;
    if (!win::local::SendFrame(fd.Get(), bytes.constData(), std::size_t(bytes.size())))
      return false;
    // Half-closing the write side lets the server see the end of the request. Without it, the
    // server gets only silence.
    if (finish) ::shutdown(fd.Get(), SHUT_WR);
    QByteArray answer;
    bool closed = false;
    WaitFor([&] {
      char buffer[256];
      const long got = win::local::ReadSome(fd.Get(), buffer, sizeof buffer);
      if (got > 0) answer.append(buffer, int(got));
      // A result of 0 or -2 is taken as the connection being closed; any bytes received make the
      // answer non-empty.
      closed = got == 0 || got == -2;
      return closed;
    });
    // If WaitFor times out, closed stays false and so does the result.
    return closed && answer.isEmpty();
  }
  QByteArray Frame(win::wire::Request request) {
    const auto frame = win::wire::EncodeRequest(request);
    return QByteArray(frame.data(), int(frame.size()));
  }
  QWidget widget;
  QLineEdit* edit = nullptr;
};

TEST_F(ServedHere, PeerOfAnotherUserIsRefused) {
  win::WindowServer::Options otherUser;
  // No peer of this process has this uid, so the server refuses every connection.
  otherUser.acceptedUid = ::getuid() + 1;
  win::WindowServer refusing(&widget, otherUser);
  const win::HWND window = Attach(refusing);
  ASSERT_NE(window, 0u);
  // A refused window gives an empty text, and its close has no effect on the widget.
  EXPECT_EQ(windows.GetWindowTextA(window), QString());
  windows.SendMessageA(window, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(widget.isVisible());

  // Default options accept this process, so the same widget is served normally here.
  win::WindowServer serving(&widget);
  EXPECT_EQ(windows.GetWindowTextA(Attach(serving)), "Window");
}

TEST_F(ServedHere, MalformedRequestsAreClosedUnansweredAndChangeNothing) {
  win::WindowServer::Options options;
  // In the silence case the request is neither completed nor followed by an end. A short idle
  // limit lets the server close it within the test's wait.
  options.idleLimit = 300ms;
  win::WindowServer server(&widget, options);
  win::wire::Request close{win::wire::Op::SendMessage};
  close.message = win::WM_CLOSE;
  QByteArray wrongMagic = Frame(close);
  wrongMagic[0] = 'X';
  QByteArray unknownOp = Frame(close);
  // Byte 4 is set to 99, which this case treats as an unknown operation.
  unknownOp[4] = 99;
  const struct {
    const char* name;
    QByteArray bytes;
    bool finish;
  } cases[] = {
      {"garbage", QByteArray(int(win::wire::kRequestSize), '\xAB'), true},
      {"wrong magic", wrongMagic, true},
      {"unknown operation", unknownOp, true},
      {"one byte too many", Frame(close) + 'x', true},
      {"too short, then nothing more", Frame(close).left(10), true},
      {"too short, then silence", Frame(close).left(10), false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ClosedUnanswered(server, c.bytes, c.finish)) << c.name;
    EXPECT_TRUE(widget.isVisible()) << c.name;
  }
  // The window is still served.
  EXPECT_EQ(windows.GetWindowTextA(Attach(server)), "Window");
  // A well-formed close is answered and hides the widget, which shows that the earlier requests
  // changed nothing.
  EXPECT_FALSE(ClosedUnanswered(server, Frame(close))) << "a well-formed request is answered";
  EXPECT_FALSE(widget.isVisible());
}

}  // namespace

