/*
 * Turns a filter in "Name|pattern;pattern|..." form into Qt's name-filter form and sets up a Qt
 * file dialog to open one existing file with it. PickedFilterIndex reads the chosen entry back
 * from 1, the same numbering ConfigureOpenDialog takes, so a caller can store the choice and hand
 * it back next time.
 */
#include "OpenDialog.h"

#include <QFileDialog>

QString ToQtFileFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList entries;
  // Parts are read in pairs, name then patterns; an odd last part is dropped, so "A|*.a|B" gives
  // only "A (*.a)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // "*.*" is every file there, with or without a dot in its name.
    for (QString& pattern : patterns)
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return entries.join(QStringLiteral(";;"));
}

void ConfigureOpenDialog(QFileDialog& dialog, const QString& filter, const QString& initialDir,
                         const QString& fileName, int filterIndex) {
  // Qt's own dialog: the desktop's may match the patterns by letter case.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
  // Split back into entries so that the index below can address one.
  const QStringList entries = ToQtFileFilter(filter).split(QStringLiteral(";;"));
  dialog.setNameFilters(entries);
  if (filterIndex >= 1 && filterIndex <= entries.size()) dialog.selectNameFilter(entries[filterIndex - 1]);
  dialog.setSizeGripEnabled(true);
  if (!initialDir.isEmpty()) dialog.setDirectory(initialDir);
  if (!fileName.isEmpty()) dialog.selectFile(fileName);
}

int PickedFilterIndex(const QFileDialog& dialog) {
  // A picked filter that is not among the entries gives indexOf -1, so the result is 0.
  return int(dialog.nameFilters().indexOf(dialog.selectedNameFilter())) + 1;
}
