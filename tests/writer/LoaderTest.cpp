/*
 * Tests how a write hands its image path to a loader started through FakeWindows, and how
 * CloseLoader and a write's end close that loader. The program button starts a loader, and Timer1
 * pastes the path into its file box by way of the clipboard. A clipboard failure is shown once,
 * and Timer1 then tries again.
 */
#include "WriteFixture.h"

namespace {

class LoaderTest : public WriteFixture {
 protected:
  void StartWrite(const QString& path) {
    Ui().CheckBox3->setChecked(false);
    // Counting the pastes before the click lets a second write wait for its own paste, not for the
    // first write's paste.
    Ready(fkFlash, path);
    const std::size_t pastes = windows.Sent(win::WM_PASTE).size();
    Ui().ToolButton16->click();
    ASSERT_TRUE(WaitFor([&] { return windows.Sent(win::WM_PASTE).size() > pastes; }));
  }
};

TEST_F(LoaderTest, CloseSendsNothingBeforeTheFirstWriteOrAfterTheLoaderEnded) {
  form->CloseLoader();
  EXPECT_TRUE(windows.calls.empty());
  StartWrite("/img/a.bin");
  form->CloseLoader();
  EXPECT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u);
  form->CloseLoader();  // its window is gone now
  EXPECT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u);
}

TEST_F(LoaderTest, EachWriteStartsItsOwnLoaderAndItsEndClosesIt) {
  StartWrite("/img/a.bin");
  // "C04" ends the first write, so the second start finds one WM_CLOSE already sent to loaders[0].
  Receive("C04");
  StartWrite("/img/b.bin");
  ASSERT_EQ(windows.loaders.size(), 2u);
  const auto closes = windows.Sent(win::WM_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].window, windows.loaders[0]);
  EXPECT_EQ(form->CompanionWnd, windows.loaders[1]);
  EXPECT_EQ(windows.pasted[windows.FileBox(windows.loaders[1])], "/img/b.bin");
}

TEST_F(LoaderTest, HandOverToAWindowThatIsGoneReachesNothing) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, "/img/a.bin");
  Ui().ToolButton16->click();
  // The loader is erased after the click but before Timer1 hands over, so the paste reaches no
  // live window and must raise no error.
  windows.alive.erase(windows.loaders[0]);  // the loader ended at once
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  for (const auto& call : windows.Sent(win::WM_PASTE)) EXPECT_FALSE(call.delivered);
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(LoaderTest, ClipboardThatCannotOpenIsShownOnceAndTheNextTickRetries) {
  // With one failure, the first tick throws and the second tick pastes.
  windows.clipboardFailures = 1;
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, "/img/a.bin");
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty(); }));
  EXPECT_EQ(errors, QStringList({"Cannot open clipboard"}));
  EXPECT_TRUE(form->Timer1->isActive());
  EXPECT_TRUE(windows.Sent(win::WM_PASTE).empty());
  ASSERT_TRUE(WaitFor([&] { return !windows.Sent(win::WM_PASTE).empty(); }));
  EXPECT_EQ(windows.pasted[windows.FileBox(windows.loaders[0])], "/img/a.bin");
  EXPECT_FALSE(form->Timer1->isActive());
}

TEST_F(LoaderTest, NoSecondHandOverWhileTheErrorOfTheFirstIsShown) {
  windows.clipboardFailures = 100;
  int shown = 0, nested = 0, depth = 0;
  // The hook runs events for 1300 ms so Timer1 ticks while the box is open. Depth 1 and one box
  // shown mean no tick opened a nested box.
  win::SetExceptionHook([&](const QString&) {
    ++shown;
    nested = std::max(nested, ++depth);
    // The error box is open for a while; the timer goes on ticking meanwhile.
    QElapsedTimer open;
    open.start();
    while (open.elapsed() < 1300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (shown == 1) windows.clipboardFailures = 0;
    --depth;
  });
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, "/img/a.bin");
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !windows.Sent(win::WM_PASTE).empty(); }));
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(shown, 1);
}

}  // namespace
