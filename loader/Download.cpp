// The download: the open input file in CRC-32 framed blocks of at most
// 65531 data bytes, with progress in KiB.
#include <algorithm>

#include "Crc_32.h"
#include "Main.h"

namespace {
// The progress bar counts KiB in a 16-bit range, so a file must stay below 64 MiB.
constexpr std::uint64_t kLargestFile = 64ull * 1024 * 1024 - 1;
}  // namespace

void TMainForm::DownloadButtonClick() {
  // A listener's download shares the block buffer: never two at once.
  if (ListenerRuns()) return;
  bool open = false;
  {
    std::lock_guard lock(fileMutex_);
    open = FileHandle != win::INVALID_HANDLE_VALUE;
  }
  if (open) DownloadFile();
}

bool TMainForm::StampInput(InputStamp& stamp) const {
  std::uint32_t sizeHigh = 0xFFFFFFFFu;  // stays so when the size cannot be read
  const std::uint32_t sizeLow = win::GetFileSize(FileHandle, &sizeHigh);
  win::FILETIME lastWrite;
  if (sizeHigh == 0xFFFFFFFFu || !win::GetFileTime(FileHandle, nullptr, nullptr, &lastWrite))
    return false;
  // The full size, so that a file of 4 GiB or more is not taken for its low word.
  stamp.size = static_cast<std::uint64_t>(sizeHigh) << 32 | sizeLow;
  stamp.lastWrite = static_cast<std::uint64_t>(lastWrite.dwHighDateTime) << 32 |
                    lastWrite.dwLowDateTime;
  return true;
}

bool TMainForm::RewindInput(InputStamp& stamp) {
  std::lock_guard lock(fileMutex_);
  stamp.generation = fileGeneration_;
  if (win::SetFilePointer(FileHandle, 0, nullptr, win::FILE_BEGIN) != 0) return false;
  return StampInput(stamp);
}

TMainForm::BlockRead TMainForm::ReadBlockData(const InputStamp& stamp, std::uint32_t length) {
  std::lock_guard lock(fileMutex_);
  // The box changed since the download began: its handle is not ours any more.
  if (stamp.generation != fileGeneration_) return BlockRead::FileChanged;
  std::uint32_t read = 0;
  const bool whole = win::ReadFile(FileHandle, FileBuffer.get(), length, &read) && read == length;
  // Another program cut or rewrote the file: what was sent and what follows
  // would be a mix of two images. Checked after the read, so the bytes about
  // to go out are covered too.
  InputStamp now;
  if (!StampInput(now)) return BlockRead::Short;
  if (now.size != stamp.size || now.lastWrite != stamp.lastWrite) return BlockRead::FileChanged;
  return whole ? BlockRead::Read : BlockRead::Short;
}

void TMainForm::DownloadFile() {
  const auto finish = [this] {
    ResetPortMode();
    if (!Stopping()) SetProgressPosition(0);
  };
  bool open = false;
  {
    std::lock_guard lock(fileMutex_);
    open = FileHandle != win::INVALID_HANDLE_VALUE;
  }
  if (!open) {
    AddLogLine(QStringLiteral("Error!!! Download Started without opening file!!"));
    finish();
    return;
  }
  if (!FileBuffer) {
    AddLogLine(QStringLiteral("Cannot Alocate Memory for File Buffer!"));
    finish();
    return;
  }
  AddToFileHistory();
  AddLogLine(QStringLiteral("Starting Download!"));

  InputStamp stamp;
  if (!RewindInput(stamp)) {
    AddLogLine(QStringLiteral("Error!!! Cannot read input file!!"));
    finish();
    return;
  }
  if (stamp.size > kLargestFile) {
    AddLogLine(QStringLiteral("Error!!! Input file too large (64 MiB or more)!!"));
    finish();
    return;
  }
  auto remaining = static_cast<std::uint32_t>(stamp.size);
  // An empty range would show Qt's busy bar; a file under 1 KiB shows an empty one.
  SetProgressRange(std::max<int>(1, static_cast<int>(remaining / 1024)));
  int block = 0;
  int position = 0;
  bool sent = false;
  for (;;) {
    // A stop leaves a cut to the thread that stopped the listener.
    if (Stopping()) return;
    ++block;
    ShowBlockNumber(block);
    const bool last = remaining <= kBlockData;
    const std::uint32_t length = last ? remaining : kBlockData;
    // Never send bytes that were not read, nor bytes of another file.
    const BlockRead got = ReadBlockData(stamp, length);
    if (got == BlockRead::FileChanged) {
      AddLogLine(QStringLiteral("Error!!! Input file changed during download!!"));
      break;
    }
    if (got == BlockRead::Short) {
      AddLogLine(QStringLiteral("Error!!! Cannot read input file!!"));
      break;
    }
    remaining -= length;
    const std::uint32_t crc = ComputeCrc32(FileBuffer.get(), length);
    FileBuffer[length] = static_cast<std::uint8_t>(crc >> 24);
    FileBuffer[length + 1] = static_cast<std::uint8_t>(crc >> 16);
    FileBuffer[length + 2] = static_cast<std::uint8_t>(crc >> 8);
    FileBuffer[length + 3] = static_cast<std::uint8_t>(crc);
    if (Stopping()) return;
    // From here bytes of the image may be on the wire.
    cutPending_ = true;
    RequestSlot reply;
    if (!Driver->WriteBlock(FileBuffer.get(), length + 4, reply, 0)) {
      if (Stopping()) return;
      AddLogLine(QStringLiteral("Communication Error!!"));
      break;
    }
    position += static_cast<int>(length / 1024);
    SetProgressPosition(position);
    ProcessPendingMessages();
    if (last) {
      cutPending_ = false;
      sent = true;
      break;
    }
  }
  if (sent) {
    ClearLog();
    AddLogLine(QStringLiteral("Waiting for IRD signal"));
  } else {
    MarkCutDownload(true);
  }
  finish();
}

void TMainForm::MarkCutDownload(bool reopen) {
  if (!cutPending_ || Stopping()) return;
  if (SendCutMarker()) {
    cutPending_ = false;
    return;
  }
  // A stop cancelled the marker: the stopping thread sends it again.
  if (Stopping()) return;
  BreakOffPort(reopen);
  cutPending_ = false;
}

bool TMainForm::SendCutMarker() {
  // The CRC of an empty block inverted: whatever came before, no receiver
  // takes this as the image's last block.
  static constexpr std::uint8_t kCutBlock[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Long enough for a receiver still taking the block before; short enough
  // for a user who closes the window.
  constexpr std::uint32_t kCutMarkerMs = 500;
  RequestSlot slot;
  return Driver->WriteBlock(kCutBlock, sizeof kCutBlock, slot, 1) &&
         Driver->WaitRequestFor(slot, kCutMarkerMs);
}

void TMainForm::BreakOffPort(bool reopen) {
  // A closed port ends the download on the wire.
  Driver->ReleasePort();
  Driver->CloseLptPort();
  if (reopen) TakeLptPort();
}
