/*
 * Keeps each simulated memory in a file of its full size in one directory, and changes it only by
 * replacing the whole file. Prepare creates the directory and erases any missing file, but refuses
 * a file of the wrong size. Write pads an image with the erased value to full capacity, and Erase
 * writes all-erased content. Both go through Replace, which writes a sibling ".new" file, syncs
 * it, renames it over the target and then syncs the directory.
 */
#include "Memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace receiver {
namespace {

// Indexed by the MemoryKind value, so its order must stay Flash, Eeprom, Firmware, as the enum
// declares it.
constexpr MemoryInfo kInfo[] = {
    {"FLASH", "flash.bin", 524288},
    {"EEPROM", "eeprom.bin", 4096},
    {"FIRMWARE", "firmware.bin", 2097152},
};

constexpr std::byte kErased{0xFF};

}  // namespace

const MemoryInfo& InfoOf(MemoryKind kind) { return kInfo[static_cast<int>(kind)]; }

Memory::Memory(std::string directory) : directory_(std::move(directory)) {}

std::string Memory::PathOf(MemoryKind kind) const {
  return directory_ + "/" + InfoOf(kind).fileName;
}

void Memory::Prepare() {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) throw std::runtime_error("Cannot create memory directory " + directory_ + ": " + ec.message());
  for (MemoryKind kind : {MemoryKind::Flash, MemoryKind::Eeprom, MemoryKind::Firmware}) {
    const std::string path = PathOf(kind);
    if (std::filesystem::exists(path, ec)) {
      // A file whose size cannot be read is refused like one of the wrong size, so an existing
      // file is never overwritten here.
      const auto size = std::filesystem::file_size(path, ec);
      if (ec || size != InfoOf(kind).capacity)
        throw std::runtime_error("Memory file " + path + " is not " +
                                 std::to_string(InfoOf(kind).capacity) + " bytes; left alone");
      continue;
    }
    Erase(kind);
  }
}

void Memory::Write(MemoryKind kind, std::span<const std::byte> image) {
  const std::size_t capacity = InfoOf(kind).capacity;
  if (image.size() > capacity)
    throw std::runtime_error("Image of " + std::to_string(image.size()) + " bytes does not fit " +
                             InfoOf(kind).name);
  // The bytes past the image keep the erased value: a 1000-byte EEPROM image leaves bytes 1000 to
  // 4095 at 0xFF.
  std::vector<std::byte> content(capacity, kErased);
  std::memcpy(content.data(), image.data(), image.size());
  Replace(kind, content);
}

void Memory::Erase(MemoryKind kind) {
  const std::vector<std::byte> content(InfoOf(kind).capacity, kErased);
  Replace(kind, content);
}

void Memory::Replace(MemoryKind kind, std::span<const std::byte> content) {
  const std::string path = PathOf(kind);
  const std::string aside = path + ".new";
  const auto fail = [&](const std::string& what, const std::string& where) {
    // errno is read into the message before unlink, which may change it; the aside file is removed
    // before the throw.
    const std::string reason = std::strerror(errno);
    ::unlink(aside.c_str());
    throw std::runtime_error("Cannot " + what + " memory file " + where + ": " + reason);
  };
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("write", aside);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried, and a short write carries on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno, so EIO gives the message a reason.
      if (n == 0) errno = EIO;
      ::close(fd);
      fail("write", aside);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a power cut leaves the old memory or the new one.
  if (::fsync(fd) != 0) {
    ::close(fd);
    fail("write", aside);
  }
  if (::close(fd) != 0) fail("write", aside);
  // On POSIX, rename replaces the target in one step, so a reader opens either the old file or the
  // new one.
  if (std::rename(aside.c_str(), path.c_str()) != 0) fail("replace", path);
  // And the rename itself, so the new memory is what stays.
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const std::string reason = std::strerror(errno);
    if (dir >= 0) ::close(dir);
    throw std::runtime_error("Cannot sync memory directory " + directory_ + ": " + reason);
  }
  ::close(dir);
}

}  // namespace receiver
