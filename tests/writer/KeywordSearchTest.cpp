#include <gtest/gtest.h>

#include <QString>

#include "KeywordSearch.h"

namespace {

QLatin1String L1(const char* s) { return QLatin1String(s); }

class KeywordSearchTest : public ::testing::Test {
 protected:
  // Appends `piece` to `text` between Begin and End, as the receive handler does.
  void Append(QString& text, const char* piece) {
    search.Begin(text);
    text += QLatin1String(piece);
    search.End(text);
  }
  TKeywordSearch search{"Download started", "Memory Alocation", "C04"};
};

TEST_F(KeywordSearchTest, KeywordSplitOverPiecesIsFoundWithTheLastPiece) {
  QString text = QString(5000, QChar('x'));
  const char* pieces[] = {"Memory", " Al", "o", "cation and C", "0", "4"};
  const bool memoryAfter[] = {false, false, false, true, true, true};
  const bool c04After[] = {false, false, false, false, false, true};
  for (int i = 0; i < 6; ++i) {
    Append(text, pieces[i]);
    EXPECT_EQ(search.Holds(L1("Memory Alocation")), memoryAfter[i]) << i;
    EXPECT_EQ(search.Holds(L1("C04")), c04After[i]) << i;
    EXPECT_FALSE(search.Holds(L1("Download started"))) << i;
  }
}

TEST_F(KeywordSearchTest, AKeywordFoundStaysFoundAsTheTextGrows) {
  QString text;
  Append(text, "C04");
  for (int i = 0; i < 100; ++i) Append(text, "more text ");
  EXPECT_TRUE(search.Holds(L1("C04")));
}

TEST_F(KeywordSearchTest, ATextChangedOrReplacedBetweenPiecesIsSearchedWhole) {
  QString text("Memory Alocation");
  Append(text, " ");
  ASSERT_TRUE(search.Holds(L1("Memory Alocation")));
  // Replaced by another text: what was found in the old one no longer counts.
  text = QStringLiteral("nothing here");
  Append(text, " C0");
  EXPECT_FALSE(search.Holds(L1("Memory Alocation")));
  // Changed in place under the same length: the copy on write parts the two.
  text[0] = QChar('C');
  text[1] = QChar('0');
  text[2] = QChar('4');
  Append(text, ".");
  EXPECT_TRUE(search.Holds(L1("C04")));
  // Cleared.
  text.clear();
  Append(text, "x");
  EXPECT_FALSE(search.Holds(L1("C04")));
}

TEST_F(KeywordSearchTest, KeepFromGoesOnWithTheRestOnly) {
  QString text("Memory Alocation \nDown");
  search.Begin(QString());
  search.End(text);
  EXPECT_TRUE(search.Holds(L1("Memory Alocation"))) << "still the whole text until the next piece";
  QString rest = text.mid(text.lastIndexOf('\n') + 1);
  search.KeepFrom(rest, text.lastIndexOf('\n') + 1);
  Append(rest, "load started");
  EXPECT_FALSE(search.Holds(L1("Memory Alocation"))) << "it ended before the line feed";
  EXPECT_TRUE(search.Holds(L1("Download started")));
  // The whole text going on is known: a keyword in it is still held.
  search.KeepFrom(rest, 0);
  Append(rest, ".");
  EXPECT_TRUE(search.Holds(L1("Download started")));
}

TEST_F(KeywordSearchTest, AskingForAnotherWordIsAnError) {
  EXPECT_THROW(search.Holds(L1("C24")), std::invalid_argument);
}

}  // namespace
