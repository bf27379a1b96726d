// The writer's write road with the real loader: Jaq_par started minimised,
// the path handed over through the desktop clipboard, the loader closed at
// the write's end; and the loaders that are missing or do not answer.
#include <signal.h>
#include <sys/stat.h>

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#include "ProcessIdentity.h"
#include "SocketWindows.h"
#include "TestTime.h"
#include "WinFile.h"
#include "WriteFixture.h"

namespace {

using namespace std::chrono_literals;

// Once the hand-over worked, the loader window's caption is this text, a space and the image path;
// CaptionShows waits for exactly that.
const QString kCaption = QStringLiteral("Comunicazione parallela");

// The real window system, with the calls that reach it recorded.
class RecordedWindows : public win::WindowSystem {
 public:
  explicit RecordedWindows(win::SocketWindows::Timeouts timeouts) : real(timeouts) {}
  // Only WinExec, GetWindowTextA and SendMessageA are recorded in calls; every other call passes
  // straight to the real system, so an empty calls list means no loader was started, read or sent
  // a message.
  unsigned WinExec(const QString& path, unsigned show) override {
    calls.push_back("WinExec");
    return real.WinExec(path, show);
  }
  // Notes the process behind each started window so TearDown can kill any loader still running; a
  // window whose process is unknown is not noted.
  win::HWND WaitForStartedWindow() override {
    const win::HWND window = real.WaitForStartedWindow();
    if (const auto process = real.ProcessOf(window)) started.push_back(*process);
    return window;
  }
  bool WaitForWindowEnd(win::HWND window, std::chrono::milliseconds timeout) override {
    return real.WaitForWindowEnd(window, timeout);
  }
  bool CloseWindow(win::HWND window) override { return real.CloseWindow(window); }
  bool IsWindow(win::HWND window) override { return real.IsWindow(window); }
  win::HWND GetNextDlgTabItem(win::HWND dialog, win::HWND control, bool previous) override {
    return real.GetNextDlgTabItem(dialog, control, previous);
  }
  QString GetWindowTextA(win::HWND window) override {
    calls.push_back("GetWindowTextA");
    return real.GetWindowTextA(window);
  }
  std::intptr_t SendMessageA(win::HWND window, unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override {
    calls.push_back("SendMessageA " + std::to_string(message));
    return real.SendMessageA(window, message, wParam, lParam);
  }
  void SetClipboardText(const QString& text) override { real.SetClipboardText(text); }

  win::SocketWindows real;
  std::vector<std::string> calls;
  std::vector<win::ProcessIdentity> started;
};

class TwoProcesses : public WriterFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid() && files.isValid());
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    WriterFixture::SetUp();
    const auto patient = testtime::Limit(20000ms);
    // Both timeouts get the same generous limit, scaled by testtime::Limit; the hang test swaps in
    // a short second timeout.
    Use(std::make_unique<RecordedWindows>(win::SocketWindows::Timeouts{patient, patient}));
    // The form looks for the loader under AppDir, which must end in a slash: the missing-loader
    // test expects the path AppDir + "Jaq_par".
    form->AppDir = QFileInfo(JAQ_PAR).absolutePath() + '/';
    Ui().Spin1->setValue(0);
    Ui().CheckBox3->setChecked(false);
    OpenPort();
    image = MakeImage("flash.bin");
  }
  void TearDown() override {
    // The form goes first: nothing may reach a loader that was killed.
    WriterFixture::TearDown();
    // Runs after the form is gone; any started loader that did not end by itself is killed so it
    // does not outlive the test.
    for (const auto& process : windows->started)
      if (win::IsRunning(process)) ::kill(process.pid, SIGKILL);
    // The global pointer is cleared before the windows member it points at is destroyed with the
    // fixture.
    win::SetWindowSystem(nullptr);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("WINDOW_TARGET_MODE");
  }

  // Replacing the recorder destroys the former one along with its calls and started lists; the
  // hang test calls this before any loader starts.
  void Use(std::unique_ptr<RecordedWindows> system) {
    windows = std::move(system);
    win::SetWindowSystem(windows.get());
  }
  QString MakeImage(const QString& name) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1024, '\x5A'));
    return path;
  }
  void Receive(const QByteArray& bytes) {
    line->Feed(bytes);
    // Waits until the form has read every fed byte; the fatal assertion only leaves this helper,
    // so callers go on after a timeout.
    ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }, 20000)) << "bytes not taken";
  }
  // Starts a FLASH write of `path` from the program button; the loader's window.
  win::HWND StartWrite(const QString& path) {
    form->FileKind = fkFlash;
    form->OpenDialogFileName = path;
    form->EnableWriteButtons();
    // A changed CompanionWnd is the only sign here that the click started a new loader; the window
    // is returned even when it did not change.
    const win::HWND before = form->CompanionWnd;
    Ui().ToolButton16->click();
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_NE(form->CompanionWnd, before) << "no new loader";
    return form->CompanionWnd;
  }
  ::testing::AssertionResult CaptionShows(win::HWND loader, const QString& path) {
    // Reads the caption through the real system rather than the recorder, so waiting adds no
    // GetWindowTextA to calls.
    if (WaitFor([&] { return windows->real.GetWindowTextA(loader) == kCaption + ' ' + path; }, 20000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "caption \"" << windows->real.GetWindowTextA(loader).toStdString() << "\", errors: "
           << errors.join('\n').toStdString();
  }
  bool Ended(win::HWND loader) {
    const auto process = windows->real.ProcessOf(loader);
    // Returns false at once when the window's process is unknown; otherwise waits up to 20 s for
    // that process to stop.
    return process && WaitFor([&] { return !win::IsRunning(*process); }, 20000);
  }
  bool OpenUnshared(const QString& path) {
    // Share mode 0 asks for sole access, so the open fails while another process holds the file:
    // it returns false before the C04 reply in the first test and true after the loader ended.
    const win::HANDLE file = win::CreateFileA(path, win::GENERIC_READ, 0, win::OPEN_EXISTING,
                                              win::FILE_ATTRIBUTE_NORMAL);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    win::CloseHandle(file);
    return true;
  }

  QTemporaryDir runtime, files;
  std::unique_ptr<RecordedWindows> windows;
  QString image;
};

TEST_F(TwoProcesses, WriteStartsTheLoaderMinimisedHandsItThePathAndClosesItAtTheEnd) {
  const win::HWND loader = StartWrite(image);
  ASSERT_NE(loader, 0u);
  EXPECT_TRUE(windows->real.IsIconic(loader));
  EXPECT_EQ(line->TakeWritten(), kFlashUpdate);
  ASSERT_TRUE(CaptionShows(loader, image)) << windows->real.GetWindowTextA(loader).toStdString();
  EXPECT_FALSE(form->Timer1->isActive());
  const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
  EXPECT_EQ(clipboard->formats(), QStringList({"text/plain"}));
  EXPECT_EQ(clipboard->text(), image);
  EXPECT_FALSE(OpenUnshared(image)) << "the loader holds the image";

  Receive("C04");
  EXPECT_TRUE(Ended(loader));
  EXPECT_TRUE(OpenUnshared(image)) << "the ended loader let the image go";
  EXPECT_EQ(Lines(0).last(), kWriteDone);
}

TEST_F(TwoProcesses, TwoWritesInARowStartTwoLoadersAndCloseTheFirst) {
  form->CloseLoader();
  EXPECT_TRUE(windows->calls.empty()) << "nothing to close before the first write";
  const win::HWND first = StartWrite(image);
  ASSERT_TRUE(CaptionShows(first, image));
  Receive("C04");
  ASSERT_TRUE(Ended(first));
  // Cleared so that only the second CloseLoader's calls are checked, not the recorded calls of the
  // first write.
  windows->calls.clear();
  form->CloseLoader();
  EXPECT_TRUE(windows->calls.empty()) << "the ended loader is sent nothing";

  const QString second = MakeImage("second.bin");
  const win::HWND next = StartWrite(second);
  ASSERT_TRUE(CaptionShows(next, second));
  ASSERT_EQ(windows->started.size(), 2u);
  EXPECT_NE(windows->started[0], windows->started[1]);
  EXPECT_FALSE(win::IsRunning(windows->started[0]));
  EXPECT_TRUE(win::IsRunning(windows->started[1]));
}

TEST_F(TwoProcesses, ReceiverRestartDuringAWriteClosesTheFormerLoaderSoTheNextOpensTheImage) {
  const win::HWND first = StartWrite(image);
  ASSERT_TRUE(CaptionShows(first, image));
  // The receiver starts over before the write ended: it is frozen again and
  // its acknowledgement starts the next write of the same image.
  Receive(kStartString);
  Receive(kFreezeAck);
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
  const win::HWND next = form->CompanionWnd;
  ASSERT_NE(next, first);
  // The restart closed the first loader before the next write started, so the next loader can open
  // the image the first one held.
  EXPECT_FALSE(windows->real.IsWindow(first));
  ASSERT_EQ(windows->started.size(), 2u);
  EXPECT_FALSE(win::IsRunning(windows->started[0]));
  EXPECT_TRUE(CaptionShows(next, image)) << "the next loader could not open the image";
}

TEST_F(TwoProcesses, MissingLoaderIsShownAndTheWriteUndoneAtOnce) {
  QTemporaryDir empty;
  form->AppDir = empty.path() + '/';
  form->FileKind = fkFlash;
  form->OpenDialogFileName = image;
  form->EnableWriteButtons();
  Ui().ToolButton16->click();
  // With no Jaq_par under AppDir, the start fails with win error code 2, nothing is sent on the
  // line and the writer is ready again at once.
  EXPECT_EQ(errors, QStringList({"Cannot start " + form->AppDir + "Jaq_par (win error code: 2)"}));
  EXPECT_TRUE(line->TakeWritten().isEmpty());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_FALSE(form->Timer1->isActive());
}

TEST_F(TwoProcesses, LoaderThatHangsEndsTheHandOverWithItsError) {
  // A program in the loader's place whose window stops answering at the
  // hand-over's button press.
  QTemporaryDir programs;
  ASSERT_TRUE(QFile::link(WINDOW_TARGET, programs.filePath("Jaq_par")));
  form->AppDir = programs.path() + '/';
  // The linked program reads WINDOW_TARGET_MODE; TearDown unsets it.
  qputenv("WINDOW_TARGET_MODE", "hang");
  // Its answers before the press must come within the limit too.
  const auto limit = testtime::Limit(1500ms);
  // The second timeout bounds each message the window must handle; the error below quotes it in
  // milliseconds.
  Use(std::make_unique<RecordedWindows>(
      win::SocketWindows::Timeouts{testtime::Limit(20000ms), limit}));
  const win::HWND loader = StartWrite(image);
  ASSERT_NE(loader, 0u);
  // Stops waiting when an error arrived or Timer1 stopped, whichever comes first, so the checks
  // below see the settled state.
  ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty() || !form->Timer1->isActive(); }, 20000));
  EXPECT_EQ(errors, QStringList({QString("Jaq_par does not answer: its window did not handle a "
                                         "message within %1 ms")
                                     .arg(limit.count())}));
  EXPECT_FALSE(form->Timer1->isActive()) << "it is not asked again at every tick";
  EXPECT_EQ(form->WriterState, wsWriting) << "the receiver or the watchdog ends the write";
}

}  // namespace
