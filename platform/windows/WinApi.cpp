/*
 * Keeps the hooks and the installed window system in file-scope globals, and sends message boxes,
 * sleeps and error display to a hook when one is set, otherwise to a Qt default.
 */
#include "WinApi.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace win {
namespace {
MessageBoxHook g_boxHook;
ExceptionHook g_exceptionHook;
WindowSystem* g_windows = nullptr;
SleepHook g_sleepHook;

QMessageBox::Icon IconOf(unsigned type) {
  // Only the icon bits count: MB_ICONERROR | MB_YESNO is 0x14, masked to 0x10, giving Critical;
  // MB_SYSTEMMODAL is ignored.
  switch (type & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    default: return QMessageBox::NoIcon;
  }
}
}  // namespace

int MessageBoxA(QWidget* owner, const QString& text, const QString& caption, unsigned type) {
  if (g_boxHook) return g_boxHook(owner, text, caption, type);
  QMessageBox box(IconOf(type), caption, text, QMessageBox::NoButton, owner);
  // Only MB_YESNO in the low four bits gives two buttons; every other button type shows a single
  // Ok.
  if ((type & 0x0F) == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  const int answer = box.exec();
  if (answer == QMessageBox::Yes) return IDYES;
  if (answer == QMessageBox::No) return IDNO;
  // Any result other than Yes or No, the Ok button among them, is reported as IDOK.
  return IDOK;
}

void SetMessageBoxHook(MessageBoxHook hook) { g_boxHook = std::move(hook); }

void Sleep(std::uint32_t milliseconds) {
  if (g_sleepHook) {
    g_sleepHook(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetSleepHook(SleepHook hook) { g_sleepHook = std::move(hook); }

namespace {
constexpr char kDropHeldTick[] = "jaqDropHeldTickOnRestart";
}

void DropHeldTickOnRestart(QTimer& timer) { timer.setProperty(kDropHeldTick, true); }

// The mark is a dynamic property, so code holding only a QObject can test it without knowing the
// QTimer.
bool DropsHeldTickOnRestart(const QObject& timer) { return timer.property(kDropHeldTick).toBool(); }

void UseLocalFontStandIns() {
  // Tahoma is looked up as the first of these that the system has.
  QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                             {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow")});
}

void ShowException(const std::exception& e) { ShowException(QString::fromLocal8Bit(e.what())); }

void ShowException(const QString& message) {
  if (g_exceptionHook) {
    g_exceptionHook(message);
    return;
  }
  // The class library's default display: the message with a full stop added
  // when its last character sorts after '.'.
  QString text = message;
  // "Port busy" becomes "Port busy." and "Why?" becomes "Why?." ('?' is 0x3F, after 0x2E), while
  // "Done!" stays as it is ('!' is 0x21).
  if (!text.isEmpty() && text.back() > QChar('.')) text += '.';
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(), text);
}

void SetExceptionHook(ExceptionHook hook) { g_exceptionHook = std::move(hook); }

WindowSystem& Windows() {
  // Calling it before SetWindowSystem (or after it was given null) throws instead of returning a
  // reference to nothing.
  if (!g_windows) throw std::logic_error("no window system installed");
  return *g_windows;
}

// Only the pointer is kept; the caller keeps the object alive while it is installed.
void SetWindowSystem(WindowSystem* system) { g_windows = system; }

}  // namespace win
