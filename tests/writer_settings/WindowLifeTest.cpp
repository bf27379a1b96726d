// The writer window's own handlers: program directory, "Show COM status",
// the page guard during a write, the unbound handlers.
#include <QApplication>
#include <QCoreApplication>
#include <QTabBar>
#include <QTest>
#include <QElapsedTimer>
#include <QWheelEvent>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "SettingsFixture.h"

extern char** environ;

namespace {

using WindowLife = SettingsFixture;

// Each case builds a fresh window from its programFile and destroys it afterwards, so no case sees
// state from the one before; "/Mardel" must give "/", which keeps the trailing slash. The open
// dialog must start in the same directory.
TEST_F(WindowLife, AppDirIsTheDirectoryOfTheProgramFile) {
  const struct {
    const char* file;
    const char* dir;
  } cases[] = {
      {"/opt/jaq writer/bin/Mardel", "/opt/jaq writer/bin/"},
      {"/usr/local/bin/Mardel", "/usr/local/bin/"},
      {"/Mardel", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    programFile = c.file;
    Build();
    EXPECT_EQ(form->AppDir, c.dir);
    EXPECT_EQ(form->OpenDialogInitialDir, c.dir);
    form.reset();
  }
}

// When programFile is not set, AppDir must equal Qt's application directory with a slash appended.
TEST_F(WindowLife, AppDirDefaultsToTheRunningExecutablesDirectory) {
  Build();
  // Whatever the command line says: the file behind /proc/self/exe.
  EXPECT_EQ(form->AppDir, QCoreApplication::applicationDirPath() + "/");
}

// Run in a child by the test below, under a made-up program name.
TEST_F(WindowLife, DISABLED_PrintsAppDir) {
  // The brackets let the parent match the whole value, trailing slash included, as one substring.
  Build();
  std::printf("AppDir=[%s]\n", form->AppDir.toLocal8Bit().constData());
}

// What the child printed, or why it printed nothing; it has 30 s.
std::string RunChild(const std::vector<std::string>& argv) {
  // The write end becomes the child's standard output, and the parent keeps only the read end.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child drops its copy of the read end, so it holds the pipe only through its standard
  // output.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  // posix_spawn takes a non-const argv; the strings belong to the caller's vector and outlive the
  // spawn.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // argv must end with a null pointer.
  args.push_back(nullptr);
  // The child is this same test binary, so it can run the disabled printer test; its argv[0] is
  // whatever name the caller passes, not this path.
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its own write end, so read returns 0 once the child's output is closed,
  // and that ends the loop.
  std::string text;
  if (rc == 0) {
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    pollfd pfd{out[0], POLLIN, 0};
    // Each poll waits at most 100 ms, so a child that hangs without writing still gives up at the
    // 30 s deadline.
    while (clock.elapsed() < 30000) {
      // A poll that times out or fails just checks the clock again.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // End of file (0) and read errors (negative) both stop the reading.
      if (n <= 0) break;
      text.append(buffer, std::size_t(n));
    }
    ::kill(pid, SIGKILL);  // gone already unless it hung
    ::waitpid(pid, nullptr, 0);
  } else {
    // This text goes back as the output, so the caller's substring check fails and shows it.
    text = "cannot start the child";
  }
  ::close(out[0]);
  return text;
}

// The same binary is started under a bare name, a quoted path and a path elsewhere, with a stray
// image argument; AppDir must still be this binary's directory each time.
TEST_F(WindowLife, AppDirIgnoresTheCommandLine) {
  // The parent and the child are the same file, so the parent's application directory is the
  // expected value.
  const std::string expected = "AppDir=[" + QCoreApplication::applicationDirPath().toStdString() + "/]";
  for (const char* name : {"Mardel", "\"/elsewhere/quoted dir/Mardel\"", "/elsewhere/Mardel"}) {
    SCOPED_TRACE(name);
    // The gtest flags make the child run only the disabled printer test.
    const std::string output =
        RunChild({name, "--gtest_also_run_disabled_tests", "--gtest_filter=WindowLife.DISABLED_PrintsAppDir",
                  "/elsewhere/image.bin"});
    EXPECT_THAT(output, ::testing::HasSubstr(expected));
  }
}

TEST_F(WindowLife, ShowComStatusGovernsOnlyTheFlashPanel) {
  Build();
  form->show();
  // Panel1 starts hidden; the first click shows it and the second hides it again, while Panel2 and
  // Panel3 stay visible throughout.
  ASSERT_TRUE(Ui().Panel1->isHidden());
  ShowPage(3);
  Ui().CheckBox2->click();
  EXPECT_FALSE(Ui().Panel1->isHidden());
  EXPECT_FALSE(Ui().Panel2->isHidden());
  Ui().CheckBox2->click();
  EXPECT_TRUE(Ui().Panel1->isHidden());
  EXPECT_FALSE(Ui().Panel2->isHidden());
  EXPECT_FALSE(Ui().Panel3->isHidden());
}

// Tab clicks and wheel events aim at tab rectangles, which are valid only once the window is shown
// and exposed.
class PageGuard : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Build();
    form->show();
    // An ASSERT failing in SetUp stops the test before any input is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    bar = Ui().PageControl1->tabBar();
  }
  int Page() { return Ui().PageControl1->currentIndex(); }
  // Clicks the centre of the tab's rectangle with no modifiers.
  void ClickTab(int index) { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center()); }
  void Wheel() {
    const QPointF at = bar->tabRect(Page()).center();
    // One wheel notch (angle delta -120) over the current tab's centre, sent directly to the tab
    // bar.
    QWheelEvent wheel(at, bar->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &wheel);
  }
  // Set in SetUp.
  QTabBar* bar = nullptr;
};

// Every input starts from page 0. While writing the page must stay 0; in the other states it must
// move, which proves the input reaches the tabs at all and that a refusal is the guard's doing.
TEST_F(PageGuard, EveryInputThatChangesThePageIsRefusedOnlyDuringAWrite) {
  const struct {
    const char* name;
    std::function<void()> input;
  } inputs[] = {
      {"click on a tab", [&] { ClickTab(1); }},
      {"arrow key on the tabs",
       [&] {
         bar->setFocus();
         QTest::keyClick(bar, Qt::Key_Right);
       }},
      {"Ctrl+Tab in a log",
       [&] {
         Ui().RichEdit1->setFocus();
         QTest::keyClick(Ui().RichEdit1, Qt::Key_Tab, Qt::ControlModifier);
       }},
      {"Ctrl+Shift+Tab in a log",
       [&] {
         Ui().RichEdit1->setFocus();
         QTest::keyClick(Ui().RichEdit1, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
       }},
      {"wheel over the tabs", [&] { Wheel(); }},
  };
  for (const auto& i : inputs) {
    SCOPED_TRACE(i.name);
    for (std::int32_t state : {wsWriting, wsIdle, wsReady}) {
      ShowPage(0);
      form->WriterState = state;
      i.input();
      if (state == wsWriting)
        EXPECT_EQ(Page(), 0);
      else
        EXPECT_NE(Page(), 0) << "the input itself must change the page";
    }
  }
  ShowPage(0);
  form->WriterState = wsWriting;
  // Clicking the tab already shown while writing must change nothing and report no error.
  ClickTab(0);  // the page shown: nothing to refuse, nothing changes
  EXPECT_EQ(Page(), 0);
  EXPECT_TRUE(errors.isEmpty());
}

// The guard keeps whichever page was current when writing began (here 2), not a fixed page: clicks
// on 0 and 3 are both refused.
TEST_F(PageGuard, TheWritePageStaysWhicheverItIs) {
  ClickTab(2);
  form->WriterState = wsWriting;
  ClickTab(0);
  ClickTab(3);
  EXPECT_EQ(Page(), 2);
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(WindowLife, UnboundHandlers) {
  Build();
  const int lines = form->Log(0).Count();
  // Both handlers are called directly with the form as sender; neither may add a log line or
  // report an error.
  form->FileNew1Execute(form.get());
  form->FormShow(form.get());
  EXPECT_EQ(form->Log(0).Count(), lines);
  EXPECT_TRUE(errors.isEmpty());
}

}  // namespace

namespace {

using StartUp = SettingsFixture;

TEST_F(StartUp, OpenPortAtStartupAsksAboutAFrozenReceiverBeforeTheWindowShows) {
  ports = {"COM1"};
  Plant("Startup", 1);
  line->SetLines(comport::kLineRLSD);  // frozen: RLSD on, DSR off
  bool askedWhileBuilding = false;
  // onBox runs when a message box is shown; form is still null then, so the question comes during
  // Build, before the window exists.
  onBox = [&] { askedWhileBuilding = form == nullptr; };
  // The queued answer is yes, so the port is opened despite the frozen receiver.
  answers.push_back(win::IDYES);
  Build();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Question...");
  EXPECT_TRUE(askedWhileBuilding);
  EXPECT_TRUE(form->Dec->Connected());
  EXPECT_EQ(form->WriterState, wsReady);
  for (QToolButton* b : {Ui().ToolButton16, Ui().ToolButton19, Ui().ToolButton3})
    EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(Ui().ToolButton1->isChecked());
  // The first log line reports the opened port.
  EXPECT_EQ(Lines(0).value(0), "Correctly open port COM1");
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(StartUp, PortThatCannotBeOpenedIsShownAndTheWindowGoesOnClosed) {
  ports = {"COM1"};
  Plant("Startup", 1);
  // The next open fails with EBUSY; exactly one error must follow, and the state stays idle.
  line->FailNext(comport::ScriptedLine::Call::Open, EBUSY);
  Build();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("Unable to open com port")) << errors[0].toStdString();
  EXPECT_FALSE(form->Dec->Connected());
  EXPECT_FALSE(Ui().ToolButton1->isChecked());
  EXPECT_FALSE(Ui().ToolButton3->isEnabled());
  EXPECT_EQ(form->WriterState, wsIdle);
  // The rest of the construction still ran.
  EXPECT_EQ(form->ColorBlue, kBlue);
  // Seven send commands, as BuildCommandTables appends them.
  EXPECT_EQ(form->TxCommands.size(), 7u);
}

TEST_F(StartUp, PortStaysClosedWithoutOpenPortAtStartup) {
  ports = {"COM1"};
  Build();
  EXPECT_FALSE(form->Dec->Connected());
  // Without the planted Startup value, no open is even tried.
  EXPECT_EQ(line->OpenCount(), 0);
}

}  // namespace

namespace {

// Just enough of a window system for closing: one loader window, which the
// close message ends or (a busy loader) does not.
class LoaderWindows : public win::WindowSystem {
 public:
  // Keeps a reference to the test's events vector, which must outlive this object; both are locals
  // of the same test body.
  explicit LoaderWindows(std::vector<std::string>& events) : events_(events) {}
  // The only handle IsWindow recognises.
  static constexpr win::HWND kLoader = 200;
  bool alive = true;
  bool closeEndsIt = true;

  unsigned WinExec(const QString&, unsigned) override { return 0; }
  win::HWND WaitForStartedWindow() override { return 0; }
  bool WaitForWindowEnd(win::HWND, std::chrono::milliseconds) override { return true; }
  bool CloseWindow(win::HWND) override { return false; }
  // A window exists only if it is the loader and it is still alive.
  bool IsWindow(win::HWND window) override { return window == kLoader && alive; }
  win::HWND GetNextDlgTabItem(win::HWND, win::HWND, bool) override { return 0; }
  QString GetWindowTextA(win::HWND) override { return {}; }
  std::intptr_t SendMessageA(win::HWND window, unsigned message, std::uintptr_t,
                             std::intptr_t) override {
    // WM_CLOSE to a live loader is recorded; it ends the loader only when closeEndsIt, so a busy
    // loader stays and can be closed again.
    if (message == win::WM_CLOSE && IsWindow(window)) {
      events_.push_back("WM_CLOSE");
      if (closeEndsIt) alive = false;
    }
    return 0;
  }
  void SetClipboardText(const QString&) override {}

 private:
  std::vector<std::string>& events_;
};

struct CloseCase {
  const char* name;
  bool loaderAlive, closeEndsIt, byExit;
  std::vector<std::string> events;  // "save" for each full save, then the messages
};
// Lets gtest print the case name instead of raw bytes.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class Closing : public SettingsFixture, public ::testing::WithParamInterface<CloseCase> {
 protected:
  void TearDown() override {
    SettingsFixture::TearDown();
    // The window system was a local of the test body and is already gone, so it is unset here.
    win::SetWindowSystem(nullptr);
  }
};

TEST_P(Closing, ClosesTheLoaderAndSavesInOrder) {
  const CloseCase& c = GetParam();
  std::vector<std::string> events;
  LoaderWindows windows(events);
  windows.alive = c.loaderAlive;
  windows.closeEndsIt = c.closeEndsIt;
  win::SetWindowSystem(&windows);
  Build();
  // The loader handle is set after Build, so construction never sees it.
  form->CompanionWnd = LoaderWindows::kLoader;
  reg::SetWriteHook([&](const reg::TRegWrite& w) {
    // One "save" is recorded per full save, on the Startup write.
    if (w.Name == "Startup") events.push_back("save");  // the last of the seven
  });
  form->show();
  // byExit uses ToolButton12 instead of the window's close.
  if (c.byExit)
    Ui().ToolButton12->click();
  else
    form->close();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(events, c.events);
  EXPECT_TRUE(errors.isEmpty());
}

// Exit saves once before closing the loader and once more at close; a loader that survives the
// first WM_CLOSE gets a second one; with no live loader no message is sent.
INSTANTIATE_TEST_SUITE_P(
    Ways, Closing,
    ::testing::Values(
        CloseCase{"CloseBox", true, true, false, {"WM_CLOSE", "save"}},
        CloseCase{"CloseBoxNoLoaderLeft", false, true, false, {"save"}},
        CloseCase{"Exit", true, true, true, {"save", "WM_CLOSE", "save"}},
        CloseCase{"ExitLoaderStillThere", true, false, true, {"save", "WM_CLOSE", "WM_CLOSE", "save"}},
        CloseCase{"ExitNoLoaderLeft", false, true, true, {"save", "save"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
