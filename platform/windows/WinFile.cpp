/*
 * Maps Win32-style file calls onto POSIX descriptors: the handle CreateFileA returns is the
 * descriptor number itself, with the share mode turned into an flock. The other calls seek, size,
 * read and stat that descriptor, splitting 64-bit values into 32-bit halves where the Win32 form
 * needs them.
 */
#include "WinFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace win {

HANDLE CreateFileA(const QString& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                   std::uint32_t creationDisposition, std::uint32_t /*flagsAndAttributes*/) {
  // Only opening an existing file is supported; any other disposition fails with EINVAL and
  // creates nothing.
  if (creationDisposition != OPEN_EXISTING) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const QByteArray name = path.toLocal8Bit();
  // An empty name fails with ENOENT before open is tried.
  if (name.isEmpty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  int flags = O_CLOEXEC | O_NOCTTY;
  const bool read = desiredAccess & GENERIC_READ;
  const bool write = desiredAccess & GENERIC_WRITE;
  // Neither access bit set still opens the file read-only.
  flags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // A named pipe or a device would block the open until its other side comes;
  // open without waiting, then go back to blocking reads.
  const int fd = ::open(name.constData(), flags | O_NONBLOCK);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    // errno is saved because close may overwrite it before it is returned.
    const int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // When fstat fails, st stays zeroed, S_ISDIR is false, and fstat's errno is kept; a directory
    // fails with EISDIR.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = err;
    return INVALID_HANDLE_VALUE;
  }
  // Sharing nothing keeps every other opener out; sharing read and write
  // admits other sharers but not an unshared holder.
  const bool sharesAll = (shareMode & FILE_SHARE_READ) && (shareMode & FILE_SHARE_WRITE);
  // FILE_SHARE_READ alone takes an exclusive lock; only read and write sharing together take a
  // shared one. LOCK_NB makes a conflicting holder fail the open at once.
  const int lock = (shareMode == 0 || !sharesAll) ? LOCK_EX : LOCK_SH;
  if (::flock(fd, lock | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

bool CloseHandle(HANDLE file) {
  // The invalid value is refused without any close.
  if (file == INVALID_HANDLE_VALUE) return false;
  return ::close(static_cast<int>(file)) == 0;
}

std::int64_t SetFilePointerEx(HANDLE file, std::int64_t distance, std::uint32_t moveMethod) {
  // Any method other than FILE_BEGIN or FILE_END moves from the current position.
  const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_END ? SEEK_END : SEEK_CUR;
  const off_t pos = ::lseek(static_cast<int>(file), static_cast<off_t>(distance), whence);
  return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

std::uint32_t SetFilePointer(HANDLE file, std::int32_t distance, std::int32_t* distanceHigh,
                             std::uint32_t moveMethod) {
  std::int64_t move = distance;
  // The low half is cast unsigned so it cannot sign-extend over the high half: high 1 with low
  // 0x10 gives 0x100000010, and high -1 with low 0xFFFFFFFF gives -1.
  if (distanceHigh)
    move = (static_cast<std::int64_t>(*distanceHigh) << 32) | static_cast<std::uint32_t>(distance);
  const std::int64_t pos = SetFilePointerEx(file, move, moveMethod);
  if (pos < 0) return INVALID_SET_FILE_POINTER;
  // With a high word the full position is given back split in two halves.
  if (distanceHigh) {
    *distanceHigh = static_cast<std::int32_t>(pos >> 32);
  } else if (pos > 0xFFFFFFFFll) {
    // Without a high word the position cannot be told; fail rather than wrap.
    errno = EOVERFLOW;
    return INVALID_SET_FILE_POINTER;
  }
  return static_cast<std::uint32_t>(pos & 0xFFFFFFFFu);
}

std::uint32_t GetFileSize(HANDLE file, std::uint32_t* sizeHigh) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return INVALID_FILE_SIZE;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A 5 GiB file gives high 1 and low 0x40000000.
  if (sizeHigh) *sizeHigh = static_cast<std::uint32_t>(size >> 32);
  return static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
}

bool ReadFile(HANDLE file, void* buffer, std::uint32_t count, std::uint32_t* read) {
  std::uint32_t total = 0;
  auto* out = static_cast<char*>(buffer);
  // Reading goes on until count bytes arrive or end of file; asking 100 with 40 left gives 40 and
  // true.
  while (total < count) {
    const ssize_t n = ::read(static_cast<int>(file), out + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On an error the bytes already read are still reported.
      if (read) *read = total;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint32_t>(n);
  }
  if (read) *read = total;
  return true;
}

namespace {
FILETIME ToFileTime(const struct timespec& t) {
  // Seconds between 1601-01-01 and 1970-01-01.
  constexpr std::uint64_t kEpochDifference = 11644473600ull;
  // The count is in 100-nanosecond units: tv_sec 0 and tv_nsec 0 give 11644473600 × 10^7 ticks.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ull +
                              static_cast<std::uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}
}  // namespace

bool GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return false;
  // stat has no creation time, so the status-change time stands for it.
  if (creation) *creation = ToFileTime(st.st_ctim);
  if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
  return true;
}

}  // namespace win
