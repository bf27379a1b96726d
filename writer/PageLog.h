#pragma once
// One page's log: coloured lines in a read-only plain-text view.
//
// The log keeps its lines itself; the view shows them. Only "\n" breaks a
// line: a carriage return, a paragraph or line separator (a file name may hold
// any) stays inside its line and is shown as a visible sign, so the view shows
// exactly the lines the log counts (a long one in rows, see below).
//
// Lines go into the view through a private cursor with one reused character
// format per colour, and undo is off, so a log that is never trimmed grows no
// history. Laying out a changed row costs the view time in proportion to its
// length, so a line longer than kRowLength characters (a progress text that
// only carriage returns redraw never ends) is shown in rows of that length,
// and a last line that was extended only gets its new characters appended.
// Painting costs about a millisecond, so a busy log may let the view catch up
// later (CatchUp::AtScreenRate): the view then takes all changes at once and
// paints them, at most at the screen's rate and so that updating and painting
// keep it busy at most a tenth of the time, and ends up showing the same
// lines, colours and order as one that took each change at once.

#include <QElapsedTimer>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <vector>

class QColor;
class QPlainTextEdit;

// A colour as 0x00BBGGRR.
using TColor = std::uint32_t;

QColor ToQColor(TColor color);
TColor FromQColor(const QColor& color);

// A line's text as the view shows it: the characters that would break it
// there replaced by visible signs.
QString ShownLineText(const QString& line);

class TPageLog {
 public:
  enum class CatchUp { AtOnce, AtScreenRate };
  // The longest row the view shows a line in.
  static constexpr qsizetype kRowLength = 256;

  // Takes over the view's document: read-only, no undo, no lines.
  explicit TPageLog(QPlainTextEdit* edit, CatchUp catchUp = CatchUp::AtOnce);
  TPageLog(const TPageLog&) = delete;
  TPageLog& operator=(const TPageLog&) = delete;

  QPlainTextEdit* Edit() const { return edit_; }

  // Colour step: lines added from now on take `color`, also after a Clear.
  void SetColor(TColor color);
  // Appends `text` as the new last line; each "\n" in it starts another line,
  // all in the current colour.
  void Add(const QString& text);
  // Colour step, then Add.
  void Add(const QString& text, TColor color);
  // Add, for a text whose first `plain` characters hold no "\n" (a line read
  // back and extended): only the rest is looked through for line feeds, so
  // extending a long line costs no more than a short one. Right after the
  // last line was deleted, `plain` equal to its length says that they are its
  // text unchanged: the view then keeps what it shows of them.
  void AddWithPlainStart(const QString& text, qsizetype plain);

  void Clear();  // keeps the current colour
  int Count() const { return static_cast<int>(lines_.size()); }
  // Raise std::out_of_range for an index outside 0..Count()-1.
  QString Line(int index) const;
  void Delete(int index);
  // The colour a line was written in; the view's text colour for lines added
  // before any colour step.
  TColor LineColor(int index) const;

  void SetBackground(TColor color);

  // Brings the view up to date now.
  void UpdateView();
  // Whether the view shows every change made so far.
  bool ViewCurrent() const { return shownLines_ == Count() && shownLines_ == viewLines_; }

 private:
  struct TLine {
    QString text;
    QTextCharFormat format;  // shared with every line of the same colour step
  };
  void CheckIndex(int index) const;
  void AppendLine(QString text);
  // Lines from `index` on are no longer shown as they stand.
  void Changed(int index);
  void AppendToView(const TLine& line);
  void RemoveViewLinesFrom(int index);
  void MoveEndToTheEnd();
  // Shows `shown` at the end of the view's last line, whose last row holds
  // `fill` characters.
  void ExtendViewLine(const QString& shown, qsizetype fill, const QTextCharFormat& format);
  // Brings the view's last line, of which the first keptChars_ are shown as
  // they stand, up to date.
  void ExtendLastViewLine();

  QPlainTextEdit* edit_;
  const CatchUp catchUp_;
  std::vector<TLine> lines_;
  QTextCharFormat format_;  // reused for every line until the next colour step
  // The view shows lines 0..shownLines_-1 as they stand and holds viewLines_.
  int shownLines_ = 0;
  int viewLines_ = 0;
  std::vector<int> firstRow_;  // per view line, its first block
  // How many characters of the log's line viewLines_-1 the view shows as they
  // stand, while shownLines_ == viewLines_-1.
  qsizetype keptChars_ = 0;
  // The last line was just deleted: how much of it the view showed as it
  // stood, its length and its format.
  struct TDeletedLast {
    qsizetype kept, length;
    QTextCharFormat format;
  };
  std::optional<TDeletedLast> deletedLast_;
  QTextCursor end_;  // kept at the view's end; moving a cursor lays text out
  QTimer catchUpTimer_;
  qint64 lastUpdateNs_ = 0;  // what the last catch-up cost, its paint included
};
