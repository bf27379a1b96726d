/*
 * Finds a window's first tab stop by walking child widgets from the topmost down. It enters only
 * widgets that carry the dynamic property which SetControlParent writes and IsControlParent reads.
 */
#include "DlgTabSearch.h"

#include <QVariant>
#include <QWidget>

namespace win {
namespace {
constexpr const char* kControlParent = "controlParent";

QWidget* SearchChildren(QWidget* window, QWidget* parent) {
  const QObjectList& children = parent->children();
  // The last child lies on top.
  for (auto it = children.crbegin(); it != children.crend(); ++it) {
    auto* child = qobject_cast<QWidget*>(*it);
    if (!child || child->isWindow()) continue;
    if (!child->isVisibleTo(window) || !child->isEnabledTo(window)) continue;
    if (IsControlParent(child)) {
      // A control parent is never returned itself: when nothing inside it is found, the search
      // moves on, whatever its own focus policy.
      if (QWidget* found = SearchChildren(window, child)) return found;
      continue;
    }
    // focusPolicy is a bit set, so StrongFocus and WheelFocus include TabFocus and count too.
    if (child->focusPolicy() & Qt::TabFocus) return child;
  }
  return nullptr;
}
}  // namespace

QWidget* FirstDlgTabItem(QWidget* window) {
  return window ? SearchChildren(window, window) : nullptr;
}

void SetControlParent(QWidget* widget, bool controlParent) {
  widget->setProperty(kControlParent, controlParent);
}

// A widget without the property gives an invalid QVariant, whose toBool is false.
bool IsControlParent(const QWidget* widget) { return widget->property(kControlParent).toBool(); }

}  // namespace win
