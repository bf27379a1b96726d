/*
 * Checks the receiver (rx) and transmitter (tx) command tables that BuildCommandTables fills, and
 * the text forms in which chunks and entries are logged. The Tables fixture builds fresh lists
 * before each test. Find hands a chunk's bytes to FindRxPattern, which must return a row index
 * only for an exact whole-chunk match and -1 otherwise. The ChunkFormats tests pin MakePrintable,
 * MakeDotted and FormatData down byte by byte. EntryLogLine combines an entry's LogText with
 * FormatData's full form.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <string>

#include "CommandTables.h"

namespace {

// Reinterprets QByteArray's char data as unsigned bytes for the table functions.
const std::uint8_t* Bytes(const QByteArray& a) {
  return reinterpret_cast<const std::uint8_t*>(a.constData());
}

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { BuildCommandTables(rx, tx); }
  // Passes the array's own size, so embedded zero bytes are part of the chunk.
  std::int32_t Find(const QByteArray& chunk) { return FindRxPattern(rx, Bytes(chunk), chunk.size()); }
  TCommandList rx, tx;
};

TEST_F(Tables, HoldTheReceiverMessagesInRowOrder) {
  struct Row {
    QByteArray bytes;
    std::int32_t firstReply, replyCount;
    const char* logText;
  };
  const Row rxRows[] = {
      {QByteArray("AT\r"), 0, 2, "Received start string..."},
      {QByteArray("\x02S000,0\x03"), 0, 0, "Receiver \"freeze\"..."},
      {QByteArray("\x02" "C046,"), 0, 0, "Receiver send code generation..."},
  };
  // Row order is fixed because FindRxPattern reports matches by row index.
  ASSERT_EQ(rx.size(), 3u);
  for (std::size_t i = 0; i < rx.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(rx[i]->Data.get()), rx[i]->Size),
              rxRows[i].bytes);
    EXPECT_EQ(rx[i]->ReplyCount, rxRows[i].replyCount);
    // FirstReply is compared only for rows that have replies, so its value is left unchecked when
    // ReplyCount is 0.
    if (rx[i]->ReplyCount > 0) {
      EXPECT_EQ(rx[i]->FirstReply, rxRows[i].firstReply);
    }
    EXPECT_STREQ(rx[i]->LogText, rxRows[i].logText);
  }
  const std::pair<QByteArray, const char*> txRows[] = {
      {QByteArray(kFreezeString1), "Sending command string 1..."},
      {QByteArray(kFreezeString2), "Sending command string 2..."},
      {QByteArray("\x02" "C046,0\x03"), "Sending check generation string..."},
      {QByteArray("\x02" "C042,5\x03"), "Sending flash updating string..."},
      {QByteArray("\x02" "C043,5\x03"), "Sending eeprom updating string..."},
      {QByteArray("\x02" "C044,2\x03"), "Sending cleanup string..."},
      {QByteArray("\x02" "C246,2\x03"), "Sending firmware updating string..."},
  };
  ASSERT_EQ(tx.size(), 7u);
  for (std::size_t i = 0; i < tx.size(); ++i) {
    SCOPED_TRACE(i);
    // Every tx command is 8 bytes, for example 0x02, the six characters "C046,0" and 0x03.
    EXPECT_EQ(tx[i]->Size, 8);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(tx[i]->Data.get()), tx[i]->Size),
              txRows[i].first);
    EXPECT_STREQ(tx[i]->LogText, txRows[i].second);
  }
}

TEST_F(Tables, FreezeStringsAreTwoDifferentPrintableEightByteStrings) {
  for (const char* s : {kFreezeString1, kFreezeString2}) {
    ASSERT_EQ(std::string(s).size(), 8u);
    for (const char c : std::string(s)) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << s;
  }
  EXPECT_NE(std::string(kFreezeString1), std::string(kFreezeString2));
}

// Two builds must not share buffers. Overwriting the second table's first byte leaves the
// fixture's "AT\r" row matching.
TEST_F(Tables, EachEntryOwnsItsBytes) {
  TCommandList rx2, tx2;
  BuildCommandTables(rx2, tx2);
  EXPECT_NE(rx[0]->Data.get(), rx2[0]->Data.get());
  rx2[0]->Data[0] = 'X';
  EXPECT_EQ(Find(QByteArray("AT\r")), 0);
}

// An exact match needs equal length and equal bytes. The 6-byte row 2 therefore matches
// "\x02C046," but not the 8-byte command that begins with it. Added spaces, line ends, lower case,
// concatenated messages and a leading zero byte all give -1. The zero-byte case is built with an
// explicit length of 3.
TEST_F(Tables, MatchOnlyTheWholeChunk) {
  const struct {
    QByteArray chunk;
    std::int32_t row;
  } cases[] = {
      {QByteArray("AT\r"), 0},
      {QByteArray("\x02S000,0\x03"), 1},
      {QByteArray("\x02" "C046,"), 2},
      {QByteArray(" AT\r"), -1},
      {QByteArray("AT\r\n"), -1},
      {QByteArray("AT"), -1},
      {QByteArray("at\r"), -1},
      {QByteArray(), -1},
      {QByteArray("\x02" "C046,0\x03"), -1},          // the check-generation command
      {QByteArray("\x02S000,0\x03" "AT\r"), -1},      // two messages in one chunk
      {QByteArray("\x02S000,1\x03"), -1},
      {QByteArray("\0T\r", 3), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.chunk), c.row) << c.chunk.toHex(' ').toStdString();
}

struct FormatCase {
  QByteArray chunk;
  QString printable;
  QString dotted;
  QString full;  // FormatData in full-communication mode
};

// In printable form, a CR directly after an LF is dropped, any other CR becomes a space, and LF is
// kept. In dotted form, each control byte becomes '.'. The full form is the dotted text, then the
// byte count and each byte in hex followed by a space. FormatData without full communication gives
// the printable form.
TEST(ChunkFormats, ByteRangesAndLineEnds) {
  const FormatCase cases[] = {
      {QByteArray(), "", "", " (0 bytes: )"},
      {QByteArray("A"), "A", "A", "A (1 bytes: 41 )"},
      {QByteArray("AT\r"), "AT ", "AT.", "AT. (3 bytes: 41 54 0D )"},
      {QByteArray("\n\r"), "\n", "..", ".. (2 bytes: 0A 0D )"},
      {QByteArray("\r\n"), " \n", "..", ".. (2 bytes: 0D 0A )"},
      {QByteArray("x\n"), "x\n", "x.", "x. (2 bytes: 78 0A )"},
      {QByteArray("\n\r\r"), "\n ", "...", "... (3 bytes: 0A 0D 0D )"},
      {QByteArray("\x02" "Download started\r\n"), " Download started \n", ".Download started..",
       ".Download started.. (19 bytes: 02 44 6F 77 6E 6C 6F 61 64 20 73 74 61 72 74 65 64 0D 0A )"},
      {QByteArray(","), ",", ",", ", (1 bytes: 2C )"},
      {QByteArray("\0", 1), " ", ".", ". (1 bytes: 00 )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.toHex(' ').toStdString());
    const auto* data = Bytes(c.chunk);
    EXPECT_EQ(MakePrintable(data, c.chunk.size()), c.printable);
    EXPECT_EQ(MakeDotted(data, c.chunk.size()), c.dotted);
    EXPECT_EQ(FormatData(data, c.chunk.size(), true), c.full);
    EXPECT_EQ(FormatData(data, c.chunk.size(), false), c.printable);
  }
}

// At the tested bounds, MakePrintable keeps 0x20 to 0xC0 and MakeDotted keeps 0x10 to 0xC0.
// QChar(byte) is the Latin-1 character of the same value.
TEST(ChunkFormats, FilterBoundsPerByte) {
  // byte, kept by MakePrintable, kept by MakeDotted
  const struct {
    std::uint8_t byte;
    bool printable, dotted;
  } cases[] = {
      {0x00, false, false}, {0x0F, false, false}, {0x10, false, true}, {0x1F, false, true},
      {0x20, true, true},   {0x7F, true, true},   {0x80, true, true},  {0xC0, true, true},
      {0xC1, false, false}, {0xFF, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    EXPECT_EQ(MakePrintable(&c.byte, 1), c.printable ? QString(QChar(c.byte)) : QString(" "));
    EXPECT_EQ(MakeDotted(&c.byte, 1), c.dotted ? QString(QChar(c.byte)) : QString("."));
  }
}

// Every byte value gets two upper-case hex digits and a trailing space, and MakeDotted yields
// exactly one character per byte.
TEST(ChunkFormats, HexDigitsAreUpperCaseForEveryByte) {
  std::uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(i);
  const QString text = FormatData(all, 256, true);
  QString hex;
  for (int i = 0; i < 256; ++i) hex += QString::asprintf("%02X ", i);
  EXPECT_TRUE(text.endsWith(" (256 bytes: " + hex + ")"));
  EXPECT_EQ(MakeDotted(all, 256).size(), 256);
}

// Without full communication the line is LogText alone. With it, the line adds the entry's full
// FormatData form in square brackets.
TEST_F(Tables, EntryLogLineCarriesTheBytesOnlyInFullCommunication) {
  EXPECT_EQ(EntryLogLine(*tx[txFlashUpdate], false), "Sending flash updating string...");
  EXPECT_EQ(EntryLogLine(*tx[txFlashUpdate], true),
            "Sending flash updating string...[.C042,5. (8 bytes: 02 43 30 34 32 2C 35 03 )]");
  EXPECT_EQ(EntryLogLine(*rx[rxStartString], true),
            "Received start string...[AT. (3 bytes: 41 54 0D )]");
}

}  // namespace
