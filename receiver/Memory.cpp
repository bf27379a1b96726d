#include "Memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace receiver {
namespace {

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
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) throw std::runtime_error("Cannot write memory file " + aside);
  }
  if (std::rename(aside.c_str(), path.c_str()) != 0)
    throw std::runtime_error("Cannot replace memory file " + path + ": " + std::strerror(errno));
}

}  // namespace receiver
