#pragma once
// How a started program learns the show state its starter asked for: WinExec
// puts it in the environment, the program's main shows its window by it.

class QWidget;

namespace win {

inline constexpr char kShowStateVariable[] = "JAQ_SHOW_STATE";

// Shows `window` as the starter asked (minimised for SW_SHOWMINIMIZED), or
// normally when nobody asked; the request is taken out of the environment,
// so that it is not handed on.
void ShowMainWindow(QWidget& window);

}  // namespace win
