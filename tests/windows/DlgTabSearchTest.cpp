// The dialog search for a window's first tab stop, over small widget trees.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include "DlgTabSearch.h"

namespace {

// A window whose children are made in the order given, so the last lies on top.
struct Window {
  QWidget top;
  template <class W>
  W* Add(const char* name, QWidget* parent = nullptr) {
    auto* w = new W(parent ? parent : &top);
    w->setObjectName(name);
    return w;
  }
  QString Found() {
    QWidget* w = win::FirstDlgTabItem(&top);
    return w ? w->objectName() : QStringLiteral("(none)");
  }
};

TEST(DlgTabSearch, TakesTheTopmostTabStopOfTheStacking) {
  Window w;
  w.Add<QPushButton>("lower");
  auto* upper = w.Add<QPushButton>("upper");
  EXPECT_EQ(w.Found(), "upper");
  upper->lower();
  EXPECT_EQ(w.Found(), "lower");
}

TEST(DlgTabSearch, SkipsWhatIsHiddenDisabledOrNoTabStop) {
  Window w;
  w.Add<QPushButton>("bottom");
  w.Add<QPushButton>("disabled")->setEnabled(false);
  w.Add<QPushButton>("hidden")->hide();
  w.Add<QLabel>("label");
  w.Add<QProgressBar>("progress");
  w.Add<QPushButton>("clickOnly")->setFocusPolicy(Qt::ClickFocus);
  EXPECT_EQ(w.Found(), "bottom");
}

TEST(DlgTabSearch, EntersOnlyControlParents) {
  Window w;
  w.Add<QPushButton>("bottom");
  // A group that is no control parent hides its buttons from the search.
  auto* plain = w.Add<QGroupBox>("plain");
  w.Add<QRadioButton>("inPlain", plain)->setChecked(true);
  EXPECT_EQ(w.Found(), "bottom");

  // A control parent is searched first, and holds the hit.
  auto* parent = w.Add<QGroupBox>("parent");
  win::SetControlParent(parent, true);
  w.Add<QPushButton>("inParentLower", parent);
  w.Add<QPushButton>("inParentUpper", parent);
  EXPECT_TRUE(win::IsControlParent(parent));
  EXPECT_FALSE(win::IsControlParent(plain));
  EXPECT_EQ(w.Found(), "inParentUpper");

  // Hidden or disabled, it is not entered; empty of tab stops, the search goes on below it.
  parent->setEnabled(false);
  EXPECT_EQ(w.Found(), "bottom");
  parent->setEnabled(true);
  parent->hide();
  EXPECT_EQ(w.Found(), "bottom");
  parent->show();
  for (auto* b : parent->findChildren<QPushButton*>()) b->hide();
  EXPECT_EQ(w.Found(), "bottom");
}

TEST(DlgTabSearch, ReturnsTheControlNotItsParts) {
  Window w;
  auto* box = w.Add<QComboBox>("box");
  box->setEditable(true);
  ASSERT_NE(box->lineEdit(), nullptr);
  EXPECT_EQ(w.Found(), "box");
}

TEST(DlgTabSearch, IgnoresOwnedWindowsAndAnswersTheSameShownOrNot) {
  Window w;
  w.Add<QPushButton>("button");
  auto* dialog = new QDialog(&w.top);
  dialog->setObjectName("dialog");
  new QPushButton(dialog);
  EXPECT_EQ(w.Found(), "button");
  w.top.show();
  dialog->show();
  EXPECT_EQ(w.Found(), "button");
  w.top.showMinimized();
  EXPECT_EQ(w.Found(), "button");
}

TEST(DlgTabSearch, NothingToFind) {
  Window w;
  EXPECT_EQ(win::FirstDlgTabItem(nullptr), nullptr);
  EXPECT_EQ(w.Found(), "(none)");
  w.Add<QLabel>("label");
  EXPECT_EQ(w.Found(), "(none)");
}

}  // namespace
