#pragma once
// The toolbar pictures, drawn at start-up: 32x32 on a transparent ground.

#include <QPixmap>
#include <vector>

enum TImageIndex {
  imgSelectFile = 0,  // open folder with an arrow
  imgExit = 1,        // door with an arrow
  imgProgram = 2,     // arrow pointing into a chip
  imgPortOpen = 3,    // plug in its socket
  imgPortClosed = 4,  // plug apart from its socket
  imgErase = 5,       // chip with a tick
  imgClearLog = 6,    // blank sheet
};

std::vector<QPixmap> DrawImageList();
