#include "PageLog.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <stdexcept>

namespace {

// The characters the view itself would start a new line at, with the sign
// shown in their place.
QChar VisibleSign(QChar c) {
  switch (c.unicode()) {
    case 0x000D: return QChar(0x240D);  // carriage return: the control picture
    case 0x2028: return QChar(0x2424);  // line separator: the newline picture
    case 0x2029: return QChar(0x00B6);  // paragraph separator: the pilcrow
    case 0xFDD0:                        // the view's own frame marks
    case 0xFDD1: return QChar(QChar::ReplacementCharacter);
    default: return c;
  }
}

}  // namespace

QColor ToQColor(TColor color) {
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

TColor FromQColor(const QColor& color) {
  return TColor(color.red()) | (TColor(color.green()) << 8) | (TColor(color.blue()) << 16);
}

QString ShownLineText(const QString& line) {
  QString shown = line;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const QChar sign = VisibleSign(shown.at(i));
    if (sign != shown.at(i)) shown[i] = sign;
  }
  return shown;
}

TPageLog::TPageLog(QPlainTextEdit* edit, CatchUp catchUp) : edit_(edit), catchUp_(catchUp) {
  edit_->setReadOnly(true);
  edit_->setUndoRedoEnabled(false);
  edit_->document()->setUndoRedoEnabled(false);
  edit_->clear();
  end_ = QTextCursor(edit_->document());
  catchUpTimer_.setSingleShot(true);
  QObject::connect(&catchUpTimer_, &QTimer::timeout, edit_, [this] { UpdateView(); });
}

void TPageLog::SetColor(TColor color) {
  format_ = QTextCharFormat();
  format_.setForeground(ToQColor(color));
}

void TPageLog::Add(const QString& text) { AddWithPlainStart(text, 0); }

void TPageLog::AddWithPlainStart(const QString& text, qsizetype plain) {
  const int first = Count();
  std::optional<TDeletedLast> deleted;
  deleted.swap(deletedLast_);
  qsizetype start = 0;
  for (qsizetype lf, from = plain; (lf = text.indexOf(QChar('\n'), from)) >= 0; from = start = lf + 1)
    AppendLine(text.mid(start, lf - start));
  // A text without line feeds is kept as it is, not copied.
  AppendLine(start == 0 ? text : text.mid(start));
  if (first == viewLines_ - 1) {
    // The new line takes the place of the view's last line: the view keeps
    // what it shows of the line it extends.
    const bool extends = deleted && plain == deleted->length && format_ == deleted->format;
    keptChars_ = extends ? deleted->kept : 0;
  }
  Changed(first);
}

void TPageLog::Add(const QString& text, TColor color) {
  SetColor(color);
  Add(text);
}

void TPageLog::AppendLine(QString text) { lines_.push_back({std::move(text), format_}); }

void TPageLog::Clear() {
  deletedLast_.reset();
  keptChars_ = 0;
  lines_.clear();
  Changed(0);
}

void TPageLog::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

QString TPageLog::Line(int index) const {
  CheckIndex(index);
  return lines_[index].text;
}

void TPageLog::Delete(int index) {
  CheckIndex(index);
  deletedLast_.reset();
  if (index == viewLines_ - 1) {
    const TLine& line = lines_[index];
    // Only the last line can come back extended; the view shows the whole of
    // it once it has caught up.
    if (index == Count() - 1 && shownLines_ >= index)
      deletedLast_ = TDeletedLast{shownLines_ == viewLines_ ? line.text.size() : keptChars_, line.text.size(),
                                  line.format};
    keptChars_ = 0;
  }
  lines_.erase(lines_.begin() + index);
  Changed(index);
}

TColor TPageLog::LineColor(int index) const {
  CheckIndex(index);
  const QTextCharFormat& format = lines_[index].format;
  if (format.hasProperty(QTextFormat::ForegroundBrush)) return FromQColor(format.foreground().color());
  return FromQColor(edit_->palette().color(QPalette::Text));
}

void TPageLog::SetBackground(TColor color) {
  QPalette palette = edit_->palette();
  palette.setColor(QPalette::Base, ToQColor(color));
  edit_->setPalette(palette);
}

void TPageLog::Changed(int index) {
  shownLines_ = std::min(shownLines_, index);
  if (catchUp_ == CatchUp::AtOnce) {
    UpdateView();
    return;
  }
  if (catchUpTimer_.isActive()) return;
  // Not more often than the screen shows frames, and never busy more than a
  // tenth of the time: a long line costs the view more to lay out.
  const qreal rate = edit_->screen() ? edit_->screen()->refreshRate() : 0;
  const qint64 frameNs = static_cast<qint64>(1e9 / (rate >= 1 ? rate : 60));
  const qint64 waitNs = std::max(frameNs, 9 * lastUpdateNs_);
  catchUpTimer_.start(static_cast<int>((waitNs + 999999) / 1000000));
}

void TPageLog::UpdateView() {
  catchUpTimer_.stop();
  deletedLast_.reset();
  if (ViewCurrent()) return;
  QElapsedTimer clock;
  clock.start();
  QScrollBar* bar = edit_->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  const bool extend = shownLines_ == viewLines_ - 1 && shownLines_ < Count() && keptChars_ > 0;
  // A clear resets the document, edit blocks included: it goes first.
  if (!extend && shownLines_ == 0) RemoveViewLinesFrom(0);
  // One edit block: the view lays out what changed once, when it ends.
  end_.beginEditBlock();
  if (extend) ExtendLastViewLine();
  RemoveViewLinesFrom(shownLines_);
  for (int i = shownLines_; i < Count(); ++i) AppendToView(lines_[i]);
  end_.endEditBlock();
  shownLines_ = viewLines_ = Count();
  keptChars_ = 0;
  // Follow new lines unless the user has scrolled back to read.
  if (atEnd) bar->setValue(bar->maximum());
  // The paint that the changes asked for, now, so that what it costs counts in
  // the wait before the next catch-up; repainting the whole view would cost
  // more.
  if (catchUp_ == CatchUp::AtScreenRate) QCoreApplication::sendPostedEvents(edit_->window(), QEvent::UpdateRequest);
  lastUpdateNs_ = clock.nsecsElapsed();
}

void TPageLog::RemoveViewLinesFrom(int index) {
  if (index >= viewLines_) return;
  QTextDocument* doc = edit_->document();
  if (index == 0) {
    doc->clear();
  } else {
    // The lines go with the line break before the first of them.
    QTextCursor cursor(doc);
    cursor.setPosition(doc->findBlockByNumber(firstRow_[index]).position() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  viewLines_ = index;
  firstRow_.resize(index);
}

void TPageLog::MoveEndToTheEnd() {
  // Removing text through another cursor leaves end_ at the end already; only
  // a clear needs it moved.
  if (end_.position() != edit_->document()->characterCount() - 1) end_.movePosition(QTextCursor::End);
}

void TPageLog::ExtendLastViewLine() {
  const TLine& line = lines_[shownLines_];
  QTextDocument* doc = edit_->document();
  // The kept characters fill whole rows and `fill` of the row after them.
  const qsizetype row = (keptChars_ - 1) / kRowLength;
  const qsizetype fill = keptChars_ - row * kRowLength;
  QTextCursor cursor(doc);
  cursor.setPosition(doc->findBlockByNumber(firstRow_.back() + static_cast<int>(row)).position() +
                     static_cast<int>(fill));
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  MoveEndToTheEnd();
  ExtendViewLine(ShownLineText(line.text.mid(keptChars_)), fill, line.format);
  shownLines_ = viewLines_;
}

void TPageLog::ExtendViewLine(const QString& shown, qsizetype fill, const QTextCharFormat& format) {
  for (qsizetype from = 0; from < shown.size();) {
    if (fill == kRowLength) {
      end_.insertBlock(QTextBlockFormat(), format);
      fill = 0;
    }
    const qsizetype n = std::min(shown.size() - from, kRowLength - fill);
    end_.insertText(shown.mid(from, n), format);
    from += n;
    fill += n;
  }
}

void TPageLog::AppendToView(const TLine& line) {
  MoveEndToTheEnd();
  if (viewLines_ == 0) {
    end_.setBlockCharFormat(line.format);
    firstRow_.push_back(0);
  } else {
    end_.insertBlock(QTextBlockFormat(), line.format);
    firstRow_.push_back(edit_->document()->blockCount() - 1);
  }
  ExtendViewLine(ShownLineText(line.text), 0, line.format);
  ++viewLines_;
}
