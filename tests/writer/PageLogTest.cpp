#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <stdexcept>

#include "PageLog.h"

namespace {

class PageLogTest : public ::testing::Test {
 protected:
  QPlainTextEdit edit;
  TPageLog log{&edit};
};

TEST_F(PageLogTest, StartsEmptyReadOnlyWithoutUndo) {
  EXPECT_EQ(log.Count(), 0);
  EXPECT_TRUE(edit.isReadOnly());
  EXPECT_FALSE(edit.document()->isUndoRedoEnabled());
  EXPECT_THROW(log.Line(0), std::out_of_range);
  EXPECT_THROW(log.Delete(0), std::out_of_range);
}

TEST_F(PageLogTest, EmptyLinesCount) {
  log.Add("");
  EXPECT_EQ(log.Count(), 1);
  EXPECT_EQ(log.Line(0), "");
  log.Add("");
  EXPECT_EQ(log.Count(), 2);
}

TEST_F(PageLogTest, ColourStepHoldsForLaterLinesUntilTheNextStep) {
  const TColor defaultColour = FromQColor(edit.palette().color(QPalette::Text));
  log.Add("plain");
  log.SetColor(0x808000);
  log.Add("one");
  log.Add("two");
  log.Add("three", 0x0000FF);
  EXPECT_EQ(log.LineColor(0), defaultColour);
  EXPECT_EQ(log.LineColor(1), 0x808000u);
  EXPECT_EQ(log.LineColor(2), 0x808000u);
  EXPECT_EQ(log.LineColor(3), 0x0000FFu);
  EXPECT_EQ(edit.toPlainText(), "plain\none\ntwo\nthree");
}

TEST_F(PageLogTest, TextWithLineFeedsBecomesSeveralLinesInOneColour) {
  log.Add("\nDelete last load command...", 0x800000);
  log.Add("a\nb\n");
  ASSERT_EQ(log.Count(), 5);
  const char* expected[] = {"", "Delete last load command...", "a", "b", ""};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(log.Line(i), expected[i]);
    EXPECT_EQ(log.LineColor(i), 0x800000u) << i;
  }
}

TEST_F(PageLogTest, ClearKeepsTheColour) {
  log.Add("old", 0xFF0000);
  log.Clear();
  EXPECT_EQ(log.Count(), 0);
  EXPECT_EQ(edit.toPlainText(), "");
  log.Add("new");
  ASSERT_EQ(log.Count(), 1);
  EXPECT_EQ(log.Line(0), "new");
  EXPECT_EQ(log.LineColor(0), 0xFF0000u);
}

TEST_F(PageLogTest, DeleteByIndexKeepsTheOtherLinesAndTheirColours) {
  log.Add("a", 0x000001);
  log.Add("b", 0x000002);
  log.Add("c", 0x000003);
  log.Add("d", 0x000004);
  log.Delete(3);  // last
  log.Delete(0);  // first
  ASSERT_EQ(log.Count(), 2);
  EXPECT_EQ(log.Line(0), "b");
  EXPECT_EQ(log.Line(1), "c");
  EXPECT_EQ(log.LineColor(0), 0x000002u);
  EXPECT_EQ(log.LineColor(1), 0x000003u);
  log.Add("e", 0x000005);
  EXPECT_EQ(edit.toPlainText(), "b\nc\ne");
  log.Delete(1);  // middle
  EXPECT_EQ(edit.toPlainText(), "b\ne");
  log.Delete(0);
  log.Delete(0);
  EXPECT_EQ(log.Count(), 0);
  log.Add("f");
  EXPECT_EQ(edit.toPlainText(), "f");
  EXPECT_EQ(log.LineColor(0), 0x000005u);
}

TEST_F(PageLogTest, ReplacingTheLastLineKeepsTheCount) {
  // The receive handler's line mode: take the last line, delete it, add it longer.
  log.Add("Sending flash updating string...", 0x800000);
  log.SetColor(0x808000);
  for (const char* piece : {"Memory ", "Aloc", "ation\nDownl", "oad started"}) {
    const QString last = log.Line(log.Count() - 1);
    log.Delete(log.Count() - 1);
    log.Add(last + piece);
  }
  ASSERT_EQ(log.Count(), 2);
  EXPECT_EQ(log.Line(0), "Sending flash updating string...Memory Alocation");
  EXPECT_EQ(log.Line(1), "Download started");
  EXPECT_EQ(log.LineColor(0), 0x808000u);
  EXPECT_EQ(log.LineColor(1), 0x808000u);
}

TEST_F(PageLogTest, UserSelectionKeepsItsColour) {
  log.Add("selected", 0x0000FF);
  QTextCursor cursor = edit.textCursor();
  cursor.select(QTextCursor::Document);
  edit.setTextCursor(cursor);
  log.SetColor(0x00FF00);
  log.Add("next");
  EXPECT_EQ(log.LineColor(0), 0x0000FFu);
  EXPECT_EQ(log.LineColor(1), 0x00FF00u);
}

TEST(TColorConversion, IsBlueGreenRed) {
  EXPECT_EQ(ToQColor(0xCC99FF), QColor(0xFF, 0x99, 0xCC));
  EXPECT_EQ(FromQColor(QColor(0x00, 0x80, 0x80)), 0x808000u);
}

}  // namespace
