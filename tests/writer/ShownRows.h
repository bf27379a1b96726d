#pragma once
// The rows a log's view shows a line in.

#include <QStringList>

#include "PageLog.h"

inline QStringList ShownRows(const QString& line) {
  const QString shown = ShownLineText(line);
  QStringList rows{shown.left(TPageLog::kRowLength)};
  for (qsizetype i = TPageLog::kRowLength; i < shown.size(); i += TPageLog::kRowLength)
    rows << shown.mid(i, TPageLog::kRowLength);
  return rows;
}
