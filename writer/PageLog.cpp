#include "PageLog.h"

#include <QColor>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <stdexcept>

QColor ToQColor(TColor color) {
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

TColor FromQColor(const QColor& color) {
  return TColor(color.red()) | (TColor(color.green()) << 8) | (TColor(color.blue()) << 16);
}

TPageLog::TPageLog(QPlainTextEdit* edit) : edit_(edit) {
  edit_->setReadOnly(true);
  edit_->setUndoRedoEnabled(false);
  edit_->document()->setUndoRedoEnabled(false);
  edit_->clear();
  end_ = QTextCursor(edit_->document());
}

void TPageLog::SetColor(TColor color) {
  format_ = QTextCharFormat();
  format_.setForeground(ToQColor(color));
}

void TPageLog::Add(const QString& text) {
  QScrollBar* bar = edit_->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  qsizetype start = 0;
  for (;;) {
    const qsizetype lf = text.indexOf(QChar('\n'), start);
    if (lf < 0) {
      AppendOne(text.mid(start));
      break;
    }
    AppendOne(text.mid(start, lf - start));
    start = lf + 1;
  }
  // Follow new lines unless the user has scrolled back to read.
  if (atEnd) bar->setValue(bar->maximum());
}

void TPageLog::Add(const QString& text, TColor color) {
  SetColor(color);
  Add(text);
}

void TPageLog::AppendOne(const QString& line) {
  // Deleting the last line through another cursor leaves end_ at the end
  // already; only a clear needs it moved.
  if (end_.position() != edit_->document()->characterCount() - 1)
    end_.movePosition(QTextCursor::End);
  if (count_ == 0)
    end_.setBlockCharFormat(format_);
  else
    end_.insertBlock(QTextBlockFormat(), format_);
  if (!line.isEmpty()) end_.insertText(line, format_);
  ++count_;
}

void TPageLog::Clear() {
  edit_->document()->clear();
  count_ = 0;
}

void TPageLog::CheckIndex(int index) const {
  if (index < 0 || index >= count_)
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

QString TPageLog::Line(int index) const {
  CheckIndex(index);
  return edit_->document()->findBlockByNumber(index).text();
}

void TPageLog::Delete(int index) {
  CheckIndex(index);
  if (count_ == 1) {
    Clear();
    return;
  }
  QTextDocument* doc = edit_->document();
  QTextCursor cursor(doc);
  if (index == count_ - 1) {
    // The last line goes with the line break before it.
    cursor.setPosition(doc->findBlockByNumber(index - 1).position() +
                       doc->findBlockByNumber(index - 1).length() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  } else {
    cursor.setPosition(doc->findBlockByNumber(index).position());
    cursor.setPosition(doc->findBlockByNumber(index + 1).position(), QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
  --count_;
}

TColor TPageLog::LineColor(int index) const {
  CheckIndex(index);
  const QTextBlock block = edit_->document()->findBlockByNumber(index);
  QTextCharFormat format = block.charFormat();
  if (block.begin() != block.end()) format = block.begin().fragment().charFormat();
  if (format.hasProperty(QTextFormat::ForegroundBrush)) return FromQColor(format.foreground().color());
  return FromQColor(edit_->palette().color(QPalette::Text));
}

void TPageLog::SetBackground(TColor color) {
  QPalette palette = edit_->palette();
  palette.setColor(QPalette::Base, ToQColor(color));
  edit_->setPalette(palette);
}
