#pragma once
// File operations in the Windows manner, over POSIX files.
//
// Share modes are honoured between our own programs with advisory locks: an
// open that shares nothing takes an exclusive flock, an open that shares
// reading (and writing) takes a shared one. So a file the loader holds
// unshared cannot be opened by the writer's size probe, and the loader cannot
// open a file that another of our programs holds, as on Windows.

#include <QString>
#include <cstdint>

namespace win {

using HANDLE = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_BEGIN = 0;
inline constexpr std::uint32_t FILE_CURRENT = 1;
inline constexpr std::uint32_t FILE_END = 2;
inline constexpr std::uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr std::uint32_t INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens an existing file. Returns INVALID_HANDLE_VALUE on failure (errno kept);
// a file another holder locked against this share mode fails with EWOULDBLOCK.
HANDLE CreateFileA(const QString& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);
bool CloseHandle(HANDLE file);

// Moves the file pointer. With `distanceHigh` null the result is the low 32
// bits of the new position; INVALID_SET_FILE_POINTER on failure. With
// `distanceHigh` set, it carries the high 32 bits in and out.
std::uint32_t SetFilePointer(HANDLE file, std::int32_t distance, std::int32_t* distanceHigh,
                             std::uint32_t moveMethod);
// 64-bit form: the new position, or -1 on failure.
std::int64_t SetFilePointerEx(HANDLE file, std::int64_t distance, std::uint32_t moveMethod);

// Low 32 bits of the size (high bits through `sizeHigh` when given).
std::uint32_t GetFileSize(HANDLE file, std::uint32_t* sizeHigh);

// Reads up to `count` bytes; `*read` is the number read. False on failure.
bool ReadFile(HANDLE file, void* buffer, std::uint32_t count, std::uint32_t* read);

// A file time: 100-nanosecond intervals since 1601-01-01 (UTC).
struct FILETIME {
  std::uint32_t dwLowDateTime = 0;
  std::uint32_t dwHighDateTime = 0;
};
// The open file's times; any pointer may be null. False on failure. Linux
// keeps no creation time, so `creation` receives the last status change.
bool GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);

}  // namespace win
