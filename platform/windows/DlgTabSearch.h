#pragma once
// The window system's dialog search for a window's first tab stop, over the
// real widget tree: what GetNextDlgTabItem(window, none, forward) answers.
//
// Contract:
// - The search walks the top-level window's child widgets from the top of
//   their stacking order downwards (in Qt the child created or raised last
//   lies on top). Top-level children (dialogs, menus, boxes the window owns)
//   are other windows and are skipped.
// - A child counts only when it is visible and enabled within the window
//   (isVisibleTo / isEnabledTo the window, so a minimised or not yet shown
//   window answers the same as a shown one).
// - A visible, enabled child that is a control parent is entered first: its
//   own children are searched the same way, and a hit inside it ends the
//   search. No other child is entered, so a control's own parts (a combo
//   box's edit field, a radio group's buttons) are never returned.
// - A child that is not entered is returned when it has a tab stop: its focus
//   policy takes focus by the Tab key (Qt::TabFocus).
// - The result is the first such child, or null when there is none.
//
// A widget is a control parent when its dynamic property "controlParent" is
// true; a stored form can set it, or code through SetControlParent.
// Must run on the thread that owns the window (the UI thread).

class QWidget;

namespace win {

QWidget* FirstDlgTabItem(QWidget* window);

void SetControlParent(QWidget* widget, bool controlParent);
bool IsControlParent(const QWidget* widget);

}  // namespace win
