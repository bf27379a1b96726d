/*
 * Refuses tab-page changes for a tab widget by filtering the input that would cause them. The
 * guard filters both the widget and its tab bar. WouldChangePage sorts each event, and
 * allowChange_ is asked only for one that would change the page. A refusal swallows the event. The
 * guard is the widget's child object, so it goes away with it.
 */
#include "PageChangeGuard.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTabBar>
#include <QTabWidget>

TPageChangeGuard::TPageChangeGuard(QTabWidget* pages, std::function<bool()> allowChange)
    : QObject(pages), bar_(pages->tabBar()), allowChange_(std::move(allowChange)) {
  pages->installEventFilter(this);
  bar_->installEventFilter(this);
}

bool TPageChangeGuard::WouldChangePage(QObject* watched, QEvent* event) const {
  const QObject* bar = bar_.data();
  // Once the bar is gone, nothing is blocked.
  if (!bar) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      if (watched != bar) return false;
      auto* tabs = static_cast<QTabBar*>(watched);
      const int tab = tabs->tabAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      // A press on the current tab or on empty bar space (tabAt gives -1) passes.
      return tab >= 0 && tab != tabs->currentIndex();
    }
    case QEvent::Wheel:
      return watched == bar;
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (watched == bar)
        switch (key->key()) {
          case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Up: case Qt::Key_Down:
          case Qt::Key_Home: case Qt::Key_End:
            return true;
          default:
            break;
        }
      // Checked on both objects: the Ctrl keys change the page from inside the pages too.
      if (!(key->modifiers() & Qt::ControlModifier)) return false;
      switch (key->key()) {
        case Qt::Key_Tab: case Qt::Key_Backtab: case Qt::Key_PageUp: case Qt::Key_PageDown:
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

bool TPageChangeGuard::eventFilter(QObject* watched, QEvent* event) {
  if (WouldChangePage(watched, event) && !allowChange_()) {
    // Returning true keeps the event from the widget or bar it was meant for.
    event->accept();
    return true;
  }
  return QObject::eventFilter(watched, event);
}
