#pragma once
// One page's log: coloured lines in a read-only plain-text view.
//
// Lines go in through a private cursor with one reused character format per
// colour, and undo is off, so a log that is never trimmed grows no history
// and costs the same per line however long it gets.

#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <cstdint>

class QColor;
class QPlainTextEdit;

// A colour as 0x00BBGGRR.
using TColor = std::uint32_t;

QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);

class TPageLog {
 public:
  // Takes over the view's document: read-only, no undo, no lines.
  explicit TPageLog(QPlainTextEdit* edit);

  QPlainTextEdit* Edit() const { return edit_; }

  // Colour step: lines added from now on take `color`, also after a Clear.
  void SetColor(TColor color);
  // Appends `text` as the new last line; each "\n" in it starts another line,
  // all in the current colour.
  void Add(const QString& text);
  // Colour step, then Add.
  void Add(const QString& text, TColor color);

  void Clear();  // keeps the current colour
  int Count() const { return count_; }
  // Raise std::out_of_range for an index outside 0..Count()-1.
  QString Line(int index) const;
  void Delete(int index);
  // The colour a line was written in; the view's text colour for lines added
  // before any colour step.
  TColor LineColor(int index) const;

  void SetBackground(TColor color);

 private:
  void CheckIndex(int index) const;
  void AppendOne(const QString& line);

  QPlainTextEdit* edit_;
  QTextCursor end_;         // kept at the document's end; moving a cursor lays text out
  QTextCharFormat format_;  // reused for every line until the next colour step
  int count_ = 0;           // the document always holds one block, even when empty
};
