#pragma once
// An in-process window system: each WinExec makes a "loader" window with a
// file box; messages are recorded, a paste takes the clipboard text, a close
// ends the window.

#include <QString>
#include <algorithm>
#include <chrono>
#include <utility>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "WinApi.h"

class FakeWindows : public win::WindowSystem {
 public:
  struct Call {
    Call(std::string what_, win::HWND window_ = 0, unsigned message_ = 0,
         std::uintptr_t wParam_ = 0, std::intptr_t lParam_ = 0)
        : what(std::move(what_)), window(window_), message(message_), wParam(wParam_),
          lParam(lParam_) {}
    std::string what;  // "WinExec", "WaitForStartedWindow", "CloseWindow", "IsWindow", ...
    win::HWND window;
    unsigned message;  // SendMessageA; the show state for WinExec
    std::uintptr_t wParam;
    std::intptr_t lParam;
    QString text;
    bool delivered = false;  // SendMessageA: a live window got it
  };

  static constexpr win::HWND kWriterWindow = 1;

  // Scripting.
  unsigned startResult = 33;  // above 31: started
  int clipboardFailures = 0;
  bool windowComes = true;  // false: a started loader shows no window
  bool endlessLoaders = false;  // true: a closed loader's process does not end
  std::set<win::HWND> unanswering;  // windows whose messages time out
  std::function<void(const Call&)> onCall;

  // State.
  win::HWND foreground = kWriterWindow;
  QString clipboard;
  std::vector<win::HWND> loaders;
  std::set<win::HWND> alive{kWriterWindow};
  std::set<win::HWND> minimised;
  std::map<win::HWND, QString> pasted;  // file box -> text pasted into it
  std::vector<Call> calls;

  win::HWND FileBox(win::HWND loader) const { return loader + 1; }

  std::vector<Call> Sent(unsigned message) const {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.what == "SendMessageA" && c.message == message) out.push_back(c);
    return out;
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
  }

  unsigned WinExec(const QString& path, unsigned showCmd) override {
    Call call("WinExec");
    call.text = path;
    call.message = showCmd;
    Record(call);
    if (startResult <= 31) return startResult;
    const win::HWND window = next_;
    next_ += 2;
    loaders.push_back(window);
    alive.insert(window);
    alive.insert(FileBox(window));
    foreground = window;
    started_ = window;
    return startResult;
  }
  win::HWND WaitForStartedWindow() override {
    Record(Call("WaitForStartedWindow"));
    const win::HWND started = std::exchange(started_, 0);
    if (!windowComes && started) {
      // It showed no window in time, and was ended.
      alive.erase(started);
      alive.erase(FileBox(started));
      return 0;
    }
    return started;
  }
  bool WaitForWindowEnd(win::HWND window, std::chrono::milliseconds) override {
    Call call("WaitForWindowEnd");
    call.window = window;
    Record(call);
    return !endlessLoaders;
  }
  bool CloseWindow(win::HWND window) override {
    Call call("CloseWindow");
    call.window = window;
    Record(call);
    if (!alive.count(window)) return false;
    minimised.insert(window);
    return true;
  }
  bool IsWindow(win::HWND window) override {
    Call call("IsWindow");
    call.window = window;
    Record(call);
    return alive.count(window) > 0;
  }
  win::HWND GetNextDlgTabItem(win::HWND dialog, win::HWND, bool) override {
    Call call("GetNextDlgTabItem");
    call.window = dialog;
    Record(call);
    const bool isLoader = std::find(loaders.begin(), loaders.end(), dialog) != loaders.end();
    return isLoader && alive.count(dialog) ? FileBox(dialog) : 0;
  }
  QString GetWindowTextA(win::HWND window) override {
    Call call("GetWindowTextA");
    call.window = window;
    Record(call);
    const auto found = pasted.find(window);
    return alive.count(window) && found != pasted.end() ? found->second : QString();
  }
  std::intptr_t SendMessageA(win::HWND window, unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override {
    Call call("SendMessageA", window, message, wParam, lParam);
    if (alive.count(window) && unanswering.count(window)) {
      Record(call);
      throw std::runtime_error("Jaq_par does not answer: its window did not handle a message");
    }
    call.delivered = alive.count(window) > 0;
    if (call.delivered && message == win::WM_PASTE) pasted[window] = clipboard;
    if (call.delivered && message == win::WM_CLOSE) {
      alive.erase(window);
      alive.erase(FileBox(window));
      if (foreground == window) foreground = kWriterWindow;
    }
    Record(call);
    return 0;
  }
  // The process behind `loader` is gone, its window and file box with it.
  void End(win::HWND loader) {
    alive.erase(loader);
    alive.erase(FileBox(loader));
  }
  void SetClipboardText(const QString& text) override {
    Call call("SetClipboardText");
    call.text = text;
    Record(call);
    if (clipboardFailures > 0) {
      --clipboardFailures;
      throw std::runtime_error("Cannot open clipboard");
    }
    clipboard = text;
  }

 private:
  void Record(const Call& call) {
    calls.push_back(call);
    if (onCall) onCall(call);
  }
  win::HWND next_ = 100;
  win::HWND started_ = 0;
};
