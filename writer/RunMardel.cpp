#include "RunMardel.h"

#include <QApplication>
#include <memory>

#include "About.h"
#include "Registry.h"
#include "SocketWindows.h"
#include "TiedProcess.h"
#include "WinApi.h"
#include "WindowServer.h"

namespace {

// A loader asked to close folds its own settings log as it ends; the store
// file alone holds every value only once the writer's fold comes after it.
constexpr std::chrono::milliseconds kLoadersEnd{10000};

}  // namespace

int RunMardel(int argc, char** argv, const TMardelHooks& hooks) {
  // Made first, so that it folds the settings log after every store object.
  reg::TFoldStoreAtEnd foldSettings;
  {
    QApplication app(argc, argv);
    win::UseLocalFontStandIns();
    // The task bar groups and names the program by its application name; a
    // display name would be appended to the window's own caption instead.
    QApplication::setApplicationName(QStringLiteral("Jaq Writer 1.0"));
    // The loader's window is reached through the window sockets.
    win::SocketWindows::Timeouts timeouts;
    if (hooks.answerLimit.count() > 0) timeouts.answer = hooks.answerLimit;
    win::SocketWindows windows(timeouts);
    win::SetWindowSystem(&windows);
    TMardelPlatform platform;
    platform.EndLoader = [&windows](win::HWND loader) {
      if (const auto process = windows.ProcessOf(loader)) win::EndTiedProcess(process->pid);
    };
    if (hooks.BeforeWindow) hooks.BeforeWindow(platform);
    TMardelForm form(std::move(platform));
    TAboutBox about;
    form.show();
    // Other programs reach the window through its socket. Without one the
    // writer still works, so a failure is shown and the program goes on.
    std::unique_ptr<win::WindowServer> server;
    win::Guarded([&] { server = std::make_unique<win::WindowServer>(&form); });
    if (hooks.WindowShown) hooks.WindowShown(form);
    app.exec();
  }
  // The window's close asked the loader to close; a loader that hangs is
  // ended by the kernel once this program is gone.
  win::WaitForTiedProcesses(kLoadersEnd);
  return 0;
}
