#pragma once
// Lets a tab widget refuse a page change asked for by the user.
//
// QTabWidget has no veto before a change, so the guard stops the input that
// would change the page (a press on another tab, the wheel over the tabs, the
// arrow keys on the tab bar, Ctrl+Tab and Ctrl+PgUp/PgDn in the pages) when
// `allowChange` says no. Input that changes nothing passes untouched.

#include <QObject>
#include <QPointer>
#include <functional>

class QTabWidget;

class TPageChangeGuard : public QObject {
 public:
  TPageChangeGuard(QTabWidget* pages, std::function<bool()> allowChange);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool WouldChangePage(QObject* watched, QEvent* event) const;
  // The filter still sees events while the tab widget and its bar are being
  // destroyed, when they are no longer of their classes: the bar is kept as a
  // plain object from the start and only called for user input, which cannot
  // arrive during destruction.
  QPointer<QObject> bar_;
  std::function<bool()> allowChange_;
};
