#pragma once
// A receiver program on a slow disk: the environment that makes each of its
// syncs take a while through the preloaded sync library, and memory files
// made beforehand, so that it has none to create and sync at its start.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace receivertest {

// "NAME=value" entries that make every disk sync take `ms` milliseconds,
// through the preloaded `library`.
inline std::vector<std::string> SlowSyncEnvironment(const std::string& library, int ms) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = asan && *asan ? std::string(asan) + ":" : std::string();
  return {"LD_PRELOAD=" + library, "JAQ_TEST_SYNC_DELAY_MS=" + std::to_string(ms),
          "ASAN_OPTIONS=" + asanOptions + "verify_asan_link_order=0"};
}

// Erased memory files of their full sizes in `directory`; false when one
// could not be written.
inline bool MakeErasedMemories(const QString& directory) {
  for (const auto& [file, size] :
       {std::pair{"flash.bin", 524288}, {"eeprom.bin", 4096}, {"firmware.bin", 2097152}}) {
    QFile f(QDir(directory).filePath(file));
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, '\xFF')) != size) return false;
  }
  return true;
}

}  // namespace receivertest
