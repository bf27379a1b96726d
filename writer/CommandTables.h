#pragma once
// The receiver's fixed serial messages and the text forms of received chunks.
// Pure logic over bytes: no window, no port.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

// One fixed message.
struct TCommandEntry {
  TCommandEntry(const char* bytes, std::int32_t size, std::int32_t firstReply,
                std::int32_t replyCount, const char* logText);
  TCommandEntry(const TCommandEntry&) = delete;
  TCommandEntry& operator=(const TCommandEntry&) = delete;

  std::unique_ptr<std::uint8_t[]> Data;  // own copy, Size bytes, no terminating zero
  std::int32_t Size;
  std::int32_t FirstReply;  // receive patterns: first row of TxCommands sent in answer
  std::int32_t ReplyCount;  // receive patterns: number of answers, 0 for none
  const char* LogText;      // program constant, not owned
};

using TCommandList = std::vector<std::unique_ptr<TCommandEntry>>;

// Rows of RxPatterns.
enum : std::int32_t { rxStartString = 0, rxFreezeAck = 1, rxCodeGeneration = 2 };
// Rows of TxCommands.
enum : std::int32_t {
  txFreeze1 = 0,
  txFreeze2 = 1,
  txCheckGeneration = 2,
  txFlashUpdate = 3,
  txEepromUpdate = 4,
  txCleanup = 5,
  txFirmwareUpdate = 6,
};

// The freeze pair the receiver waits for after its start string.
inline constexpr char kFreezeString1[] = "JQWFRZ#1";
inline constexpr char kFreezeString2[] = "JQWFRZ#2";

// Appends the receive patterns, then the send commands, each in row order.
void BuildCommandTables(TCommandList& rxPatterns, TCommandList& txCommands);

// The first pattern equal to the whole chunk, or -1.
std::int32_t FindRxPattern(const TCommandList& rxPatterns, const std::uint8_t* data,
                           std::int32_t count);

// Each byte as itself (0x20..0xC0), LF as LF (swallowing one CR right after
// it), anything else as a blank.
QString MakePrintable(const std::uint8_t* data, std::int32_t count);
// Exactly one character per byte: 0x10..0xC0 as itself, anything else '.'.
QString MakeDotted(const std::uint8_t* data, std::int32_t count);
// Full communication: dotted text, " (", count, " bytes: ", "XX " per byte,
// ")". Line mode: the printable text.
QString FormatData(const std::uint8_t* data, std::int32_t count, bool fullCommunication);

// An entry's log line: its text, with its bytes in brackets in full
// communication.
QString EntryLogLine(const TCommandEntry& entry, bool fullCommunication);
