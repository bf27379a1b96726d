#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <stdexcept>

#include "PageLog.h"
#include "ShownRows.h"
#include "TestTime.h"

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

// Only "\n" breaks a line: any other character the view would break at stays
// inside its line, shown as a visible sign, so Count, Line and Delete keep
// naming the lines the view shows.
TEST_F(PageLogTest, OnlyLineFeedBreaksALineInTheLogAndInTheView) {
  const struct {
    const char* name;
    QString text;
    QStringList lines;
  } cases[] = {
      {"carriage return", QString("a\rb"), {QString("a\rb")}},
      {"CR LF", QString("a\r\nb"), {QString("a\r"), QString("b")}},
      {"paragraph separator", QString("a") + QChar(0x2029) + "b", {QString("a") + QChar(0x2029) + "b"}},
      {"line separator", QString("a") + QChar(0x2028) + "b", {QString("a") + QChar(0x2028) + "b"}},
      {"frame marks", QString("a") + QChar(0xFDD0) + QChar(0xFDD1) + "b",
       {QString("a") + QChar(0xFDD0) + QChar(0xFDD1) + "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    log.Add("first", 0x000001);
    log.Add(c.text, 0x000002);
    log.Add("last", 0x000003);
    ASSERT_EQ(log.Count(), c.lines.size() + 2);
    for (int i = 0; i < c.lines.size(); ++i) EXPECT_EQ(log.Line(i + 1), c.lines[i]);
    ASSERT_EQ(edit.document()->blockCount(), log.Count());
    for (int i = 0; i < log.Count(); ++i) {
      const QTextBlock block = edit.document()->findBlockByNumber(i);
      EXPECT_EQ(block.text(), ShownLineText(log.Line(i))) << i;
      for (QChar breaking : {QChar('\r'), QChar(0x2028), QChar(0x2029), QChar(0xFDD0)})
        EXPECT_FALSE(block.text().contains(breaking)) << i;
    }
    // Line mode's step: the last line read back, deleted and added longer.
    const QString last = log.Line(log.Count() - 1);
    log.Delete(log.Count() - 1);
    log.Add(last + " more");
    EXPECT_EQ(log.Line(0), "first");
    EXPECT_EQ(log.Line(log.Count() - 1), "last more");
    EXPECT_EQ(edit.document()->lastBlock().text(), "last more");
    EXPECT_EQ(edit.document()->blockCount(), log.Count());
  }
  EXPECT_EQ(ShownLineText(QString("a\rb") + QChar(0x2029) + "c"),
            QString("a") + QChar(0x240D) + "b" + QChar(0x00B6) + "c");
}

// The text each block of a view shows, with its colour.
QStringList ViewLines(const QPlainTextEdit& edit) {
  QStringList out;
  for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next()) {
    QTextCharFormat format = b.charFormat();
    if (b.begin() != b.end()) format = b.begin().fragment().charFormat();
    out << QString("%1|%2").arg(b.text()).arg(format.foreground().color().name());
  }
  return out;
}

// A view that catches up later beside one that takes each change at once.
class PageLogCatchUp : public ::testing::Test {
 protected:
  PageLogCatchUp() {
    laterEdit.resize(400, 200);
    laterEdit.show();
  }
  template <typename Step>
  void both(Step step) {
    step(atOnce);
    step(later);
  }
  QPlainTextEdit atOnceEdit, laterEdit;
  TPageLog atOnce{&atOnceEdit};
  TPageLog later{&laterEdit, TPageLog::CatchUp::AtScreenRate};
};

// A view that catches up later ends up as one that took every change at once.
TEST_F(PageLogCatchUp, TheViewEndsUpShowingWhatAViewUpdatedAtOnceShows) {
  both([](TPageLog& l) { l.Add("Sending flash updating string...", 0x800000); });
  EXPECT_FALSE(later.ViewCurrent()) << "no change is shown before the event loop runs";
  EXPECT_EQ(laterEdit.document()->toPlainText(), "");
  // Line mode: each chunk continues the last line, some end it.
  for (int i = 0; i < 300; ++i) {
    both([i](TPageLog& l) {
      l.SetColor(0x808000);
      const QString last = l.Line(l.Count() - 1);
      l.Delete(l.Count() - 1);
      l.Add(last + (i % 50 == 49 ? QString("\r\n") : QString("\r%1%").arg(i)));
    });
  }
  both([](TPageLog& l) { l.Add("Now your receiver can start a new download...", 0xFF0000); });
  EXPECT_FALSE(later.ViewCurrent());
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.ViewCurrent(); }, testtime::Ms(5000)));
  EXPECT_EQ(ViewLines(laterEdit), ViewLines(atOnceEdit));
  EXPECT_EQ(laterEdit.verticalScrollBar()->value(), laterEdit.verticalScrollBar()->maximum())
      << "the view follows the new lines";
  // A clear and a middle delete, then new lines.
  both([](TPageLog& l) {
    l.Delete(2);
    l.Add("after");
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.ViewCurrent(); }, testtime::Ms(5000)));
  EXPECT_EQ(ViewLines(laterEdit), ViewLines(atOnceEdit));
  both([](TPageLog& l) {
    l.Clear();
    l.Add("fresh");
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later.ViewCurrent(); }, testtime::Ms(5000)));
  EXPECT_EQ(ViewLines(laterEdit), ViewLines(atOnceEdit));
  EXPECT_EQ(later.LineColor(0), 0xFF0000u);
}

// What a view should show for `log`: each line in its rows, in its colour.
QStringList ExpectedViewLines(const TPageLog& log) {
  QStringList out;
  for (int i = 0; i < log.Count(); ++i)
    for (const QString& row : ShownRows(log.Line(i)))
      out << QString("%1|%2").arg(row).arg(ToQColor(log.LineColor(i)).name());
  return out;
}

// Line mode's step: the last line read back, deleted and added extended.
void ExtendLast(TPageLog& log, const QString& more) {
  const QString last = log.Line(log.Count() - 1);
  log.Delete(log.Count() - 1);
  log.AddWithPlainStart(last + more, last.size());
}

// A line of `length` characters that puts a carriage return on each side of
// every row boundary.
QString LongLine(qsizetype length, char fill) {
  QString line(length, QChar(fill));
  for (qsizetype i = TPageLog::kRowLength - 1; i < length; i += TPageLog::kRowLength) {
    line[i] = QChar('\r');
    if (i + 1 < length) line[i + 1] = QChar('\r');
  }
  return line;
}

// A long line is shown in rows; the log still counts it as one line.
TEST_F(PageLogTest, LongLineIsShownInRowsAndCountsAsOneLine) {
  constexpr qsizetype kRow = TPageLog::kRowLength;
  for (qsizetype length : {qsizetype(0), kRow - 1, kRow, kRow + 1, 2 * kRow, 3 * kRow + 7}) {
    SCOPED_TRACE(length);
    log.Clear();
    log.Add("before", 0x000001);
    log.Add(LongLine(length, 'x'), 0x000002);
    log.Add("after", 0x000003);
    ASSERT_EQ(log.Count(), 3);
    EXPECT_EQ(log.Line(1), LongLine(length, 'x'));
    EXPECT_EQ(ViewLines(edit), ExpectedViewLines(log));
  }
}

// Deleting a line takes exactly its rows out of the view, wherever it stands.
TEST_F(PageLogTest, DeletingALineTakesItsRowsOut) {
  constexpr qsizetype kRow = TPageLog::kRowLength;
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    log.Clear();
    log.Add("short", 0x000001);
    log.Add(LongLine(3 * kRow + 7, 'a'), 0x000002);
    log.Add(LongLine(kRow, 'b'), 0x000003);
    log.Add(LongLine(kRow + 1, 'c'), 0x000004);
    log.Delete(index);
    EXPECT_EQ(ViewLines(edit), ExpectedViewLines(log));
    log.Add("new", 0x000005);
    EXPECT_EQ(ViewLines(edit), ExpectedViewLines(log));
  }
}

// A last line extended chunk by chunk, with the view catching up between the
// chunks now and then: it shows each line in its rows with its latest text,
// as a view that took each change at once does.
TEST_F(PageLogCatchUp, ExtendedLastLineShowsItsLatestTextAfterTheCatchUp) {
  constexpr qsizetype kRow = TPageLog::kRowLength;
  auto caughtUp = [&](const char* after) {
    SCOPED_TRACE(after);
    ASSERT_TRUE(QTest::qWaitFor([&] { return later.ViewCurrent(); }, 5000));
    EXPECT_EQ(ViewLines(laterEdit), ExpectedViewLines(later));
    EXPECT_EQ(ViewLines(laterEdit), ViewLines(atOnceEdit));
  };
  both([](TPageLog& l) { l.Add("Sending flash updating string...", 0x800000); });
  caughtUp("the echo");
  both([](TPageLog& l) { l.SetColor(0x808000); });
  // The first chunk takes the line over in another colour.
  both([](TPageLog& l) { ExtendLast(l, " Memory Alocation"); });
  caughtUp("a colour step on the extended line");
  const struct {
    const char* name;
    QString more;
  } steps[] = {
      {"within the row", "\rWriting block 0001"},
      {"up to the end of the row", QString(kRow - 19 - 17 - 32, QChar('y'))},
      {"one more row exactly", LongLine(kRow, 'z')},
      {"several rows", LongLine(5 * kRow + 3, 'w')},
      {"a line feed and a new line", "ok\nDownload started\rWriting block 0002"},
  };
  for (const auto& step : steps) {
    // Several chunks between two catch-ups.
    const qsizetype size = step.more.size();
    for (qsizetype piece = 0; piece < 3; ++piece) {
      const QString more = step.more.mid(piece * size / 3, (piece + 1) * size / 3 - piece * size / 3);
      both([&](TPageLog& l) { ExtendLast(l, more); });
    }
    caughtUp(step.name);
    EXPECT_TRUE(laterEdit.document()->toPlainText().remove('\n').endsWith(ShownLineText(step.more.section(QChar('\n'), -1))))
        << "the view ends with the latest text";
  }
  // The last line taken out and another put in its place.
  both([](TPageLog& l) {
    l.Delete(l.Count() - 1);
    l.Add(LongLine(kRow + 9, 'v'));
  });
  caughtUp("a different last line");
  both([](TPageLog& l) { l.Delete(l.Count() - 1); });
  caughtUp("the last line deleted");
  both([](TPageLog& l) { ExtendLast(l, "more"); });
  caughtUp("the line before it extended");
}

// The catch-up paints the view before it returns, so that the wait before the
// next one counts the paint.
TEST_F(PageLogCatchUp, PaintsBeforeItReturns) {
  struct TPaintWatch : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) painted = true;
      return false;
    }
    bool painted = false;
  } watch;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&laterEdit));
  laterEdit.viewport()->installEventFilter(&watch);
  later.Add("a line");
  EXPECT_FALSE(watch.painted);
  later.UpdateView();
  EXPECT_TRUE(later.ViewCurrent());
  EXPECT_TRUE(watch.painted);
  laterEdit.viewport()->removeEventFilter(&watch);
}

TEST(TColorConversion, IsBlueGreenRed) {
  EXPECT_EQ(ToQColor(0xCC99FF), QColor(0xFF, 0x99, 0xCC));
  EXPECT_EQ(FromQColor(QColor(0x00, 0x80, 0x80)), 0x808000u);
}

}  // namespace
