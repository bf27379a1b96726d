#pragma once
// The receiver's simulated memories, each kept in one file of its full size
// in a directory: flash.bin (524288 bytes), eeprom.bin (4096) and
// firmware.bin (2097152). Erased memory reads 0xFF. A write erases the memory
// and puts the image at its start; each change replaces the file whole
// (written aside and synced, then renamed and the directory synced), so a
// reader never sees half a write and a power cut leaves the old memory or
// the new one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace receiver {

enum class MemoryKind { Flash, Eeprom, Firmware };

struct MemoryInfo {
  const char* name;      // as the receiver's texts call it
  const char* fileName;  // in the memory directory
  std::size_t capacity;
};

const MemoryInfo& InfoOf(MemoryKind kind);

class Memory {
 public:
  explicit Memory(std::string directory);

  // Creates the directory and every missing memory file, erased. Throws
  // std::runtime_error naming the path on failure, and when a file there has
  // the wrong size (it is not ours, and is left alone).
  void Prepare();

  // Throws std::runtime_error on failure; an image larger than the memory is
  // refused the same way and nothing is changed.
  void Write(MemoryKind kind, std::span<const std::byte> image);
  void Erase(MemoryKind kind);

  std::string PathOf(MemoryKind kind) const;
  const std::string& Directory() const { return directory_; }

 private:
  void Replace(MemoryKind kind, std::span<const std::byte> content);
  std::string directory_;
};

}  // namespace receiver
