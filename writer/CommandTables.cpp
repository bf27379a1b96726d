/*
 * Builds the receiver's fixed receive patterns and send commands as owned byte copies, matches a
 * received chunk against whole patterns, and turns bytes into log text. BuildCommandTables fills
 * both lists in the row order the row enums in the header name, so rows can be looked up by index.
 * FindRxPattern compares a chunk with every pattern by exact size and content. FormatData and
 * EntryLogLine produce either the printable form or, in full communication, a dotted text followed
 * by a hex listing.
 */
#include "CommandTables.h"

#include <cstring>

// At least one byte is allocated, so Data is never null even for a zero or negative size; bytes
// are copied only when size is positive.
TCommandEntry::TCommandEntry(const char* bytes, std::int32_t size, std::int32_t firstReply,
                             std::int32_t replyCount, const char* logText)
    : Data(new std::uint8_t[size > 0 ? size : 1]),
      Size(size),
      FirstReply(firstReply),
      ReplyCount(replyCount),
      LogText(logText) {
  if (size > 0) std::memcpy(Data.get(), bytes, size);
}

namespace {

// Bytes of a literal without its terminating zero.
template <std::size_t N>
std::unique_ptr<TCommandEntry> Entry(const char (&bytes)[N], std::int32_t firstReply,
                                     std::int32_t replyCount, const char* logText) {
  // N - 1 drops the literal's terminating zero: for "AT\r", N is 4 and the stored size is 3.
  return std::make_unique<TCommandEntry>(bytes, std::int32_t(N - 1), firstReply, replyCount,
                                         logText);
}

template <std::size_t N>
std::unique_ptr<TCommandEntry> Command(const char (&bytes)[N], const char* logText) {
  // Send commands have no replies, so FirstReply and ReplyCount are 0.
  return Entry(bytes, 0, 0, logText);
}

}  // namespace

void BuildCommandTables(TCommandList& rxPatterns, TCommandList& txCommands) {
  // The start pattern is answered by 2 send rows beginning at txFreeze1, so rows 0 and 1 are sent.
  rxPatterns.push_back(Entry("AT\r", txFreeze1, 2, "Received start string..."));
  rxPatterns.push_back(Entry("\x02S000,0\x03", 0, 0, "Receiver \"freeze\"..."));
  // The literal is split because "\x02C" would be read as a single hex escape that swallows the C.
  rxPatterns.push_back(Entry("\x02" "C046,", 0, 0, "Receiver send code generation..."));

  // Push order fixes the row numbers, so it must follow the tx enum.
  txCommands.push_back(Command(kFreezeString1, "Sending command string 1..."));
  txCommands.push_back(Command(kFreezeString2, "Sending command string 2..."));
  txCommands.push_back(Command("\x02" "C046,0\x03", "Sending check generation string..."));
  txCommands.push_back(Command("\x02" "C042,5\x03", "Sending flash updating string..."));
  txCommands.push_back(Command("\x02" "C043,5\x03", "Sending eeprom updating string..."));
  txCommands.push_back(Command("\x02" "C044,2\x03", "Sending cleanup string..."));
  txCommands.push_back(Command("\x02" "C246,2\x03", "Sending firmware updating string..."));
}

std::int32_t FindRxPattern(const TCommandList& rxPatterns, const std::uint8_t* data,
                           std::int32_t count) {
  for (std::size_t row = 0; row < rxPatterns.size(); ++row) {
    const TCommandEntry& entry = *rxPatterns[row];
    // Only whole chunks match: a pattern of a different length is skipped, and the first equal row
    // wins.
    if (entry.Size != count) continue;
    if (count == 0 || std::memcmp(entry.Data.get(), data, count) == 0) return std::int32_t(row);
  }
  return -1;
}

QString MakePrintable(const std::uint8_t* data, std::int32_t count) {
  QString text;
  text.reserve(count > 0 ? count : 0);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[i];
    if (byte == 0x0A) {
      text += QChar('\n');
      // An LF followed by a CR gives a single newline: bytes 0x0A 0x0D 0x41 become "\nA".
      if (i + 1 < count && data[i + 1] == 0x0D) ++i;
    } else if (byte >= 0x20 && byte <= 0xC0) {
      text += QChar(byte);  // the byte as a Latin-1 character
    } else {
      // Control bytes other than LF, and bytes above 0xC0, become a blank.
      text += QChar(' ');
    }
  }
  return text;
}

QString MakeDotted(const std::uint8_t* data, std::int32_t count) {
  QString text;
  text.reserve(count > 0 ? count : 0);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[i];
    // Exactly one character per byte, so the text lines up with the hex listing that follows.
    text += (byte < 0x10 || byte > 0xC0) ? QChar('.') : QChar(byte);
  }
  return text;
}

QString FormatData(const std::uint8_t* data, std::int32_t count, bool fullCommunication) {
  if (!fullCommunication) return MakePrintable(data, count);
  static const char kHex[] = "0123456789ABCDEF";
  QString text = MakeDotted(data, count);
  // Two bytes 0x41 0x0A give "A. (2 bytes: 41 0A )", with a blank before the closing parenthesis.
  text += QStringLiteral(" (%1 bytes: ").arg(count);
  for (std::int32_t i = 0; i < count; ++i) {
    // The high nibble comes first, then the low one: 0x3A gives "3A".
    text += QChar(kHex[data[i] >> 4]);
    text += QChar(kHex[data[i] & 0x0F]);
    text += QChar(' ');
  }
  text += QChar(')');
  return text;
}

QString EntryLogLine(const TCommandEntry& entry, bool fullCommunication) {
  QString line = QString::fromLatin1(entry.LogText);
  if (fullCommunication)
    line += QChar('[') + FormatData(entry.Data.get(), entry.Size, true) + QChar(']');
  return line;
}
