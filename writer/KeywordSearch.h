#pragma once
// Which of a few keywords a growing text holds, searched only where the text
// grew since the last search, so a chunk costs the same however long the text
// it extends has become.
//
// The search keeps a share of the text it last searched. Qt's strings copy on
// write, so a text handed to Begin that still shares those characters is
// exactly the text searched before: only what is appended to it needs a look
// (with the few characters before it that a keyword may start in). Any other
// text is searched whole.

#include <QLatin1String>
#include <QString>
#include <initializer_list>
#include <vector>

class TKeywordSearch {
 public:
  TKeywordSearch(std::initializer_list<const char*> keywords);

  // `text` as it stands before a piece is appended to it. Lets go of the
  // search's share, so that the append does not copy the text.
  void Begin(const QString& text);
  // The same text with the piece appended: searched from where Begin's ended.
  void End(const QString& text);
  // Whether the text given to End holds `keyword`, one of the keywords.
  bool Holds(QLatin1String keyword) const;
  // Only `rest`, the end of the text given to End from index `from` on, goes
  // on: the next Begin continues from it. Holds still answers for the whole
  // text until then.
  void KeepFrom(const QString& rest, qsizetype from);

 private:
  unsigned Search(const QString& text, qsizetype from, unsigned found) const;

  std::vector<QLatin1String> keywords_;
  qsizetype longest_ = 0;
  QString searched_;    // shares the characters last searched
  unsigned found_ = 0;  // bit i: the text last searched holds keyword i
  QString rest_;        // shares what goes on of it, after KeepFrom
  qsizetype restFrom_ = 0;
  qsizetype known_ = 0;  // between Begin and End: the length already searched
};
