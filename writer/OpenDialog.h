#pragma once
// The writer's open dialog: filters in the "Name|pattern;pattern|..." form of
// the stored window, shown by Qt's file dialog.

#include <QString>

class QFileDialog;

// "Dat files|*.dat|All files|*.*" -> "Dat files (*.dat);;All files (*)".
QString ToQtFileFilter(const QString& filter);

// Existing files only, patterns matched regardless of letter case, resizable;
// opens in `initialDir`, on `fileName` when one is given, with the filter's
// entry `filterIndex` (from 1; one out of range picks the first).
void ConfigureOpenDialog(QFileDialog& dialog, const QString& filter, const QString& initialDir,
                         const QString& fileName, int filterIndex = 1);

// The entry of `dialog`'s filter that is picked, from 1.
int PickedFilterIndex(const QFileDialog& dialog);
