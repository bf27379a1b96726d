// The reply frames of the window sockets: a text longer than a reply holds is
// cut on a whole character and arrives as text, never as a broken one.
#include <gtest/gtest.h>

#include <QString>

#include "WindowWire.h"

namespace {

using win::wire::kLongestText;

// Repeats piece count times, giving long texts of a known byte length.
QString Times(const QString& piece, int count) { return piece.repeated(count); }

TEST(WindowWire, TextReplyIsCutOnAWholeCharacter) {
  const QString euro = QStringLiteral("\u20AC");           // 3 bytes of UTF-8
  const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // 4 bytes, a surrogate pair
  // Each case's expected text keeps the most whole characters whose UTF-8 fits in kLongestText,
  // which the case names take as 4096 bytes. For example, 2000 euros need 6000 bytes, and 4096 / 3
  // leaves 1365 characters in 4095 bytes. With "a" in front they fill exactly 4096. With "ab", 2 +
  // 1365 * 3 = 4097 passes the limit, so 1364 remain. Likewise 1024 faces fill 4096, "abc" leaves
  // room for 1023, and "a" plus 2047 two-byte characters makes 4095.
  const struct {
    const char* name;
    QString text;
    QString arrives;
  } cases[] = {
      {"short text whole", Times(euro, 10), Times(euro, 10)},
      {"ASCII cut at the limit", Times("a", 5000), Times("a", int(kLongestText))},
      {"three-byte characters: 4096 is no multiple of 3", Times(euro, 2000), Times(euro, 1365)},
      {"one byte before them: they end at the limit", "a" + Times(euro, 2000), "a" + Times(euro, 1365)},
      {"two bytes before them: the last one would pass it", "ab" + Times(euro, 2000),
       "ab" + Times(euro, 1364)},
      {"four-byte characters that end at the limit", Times(face, 1500), Times(face, 1024)},
      {"four-byte characters after three bytes", "abc" + Times(face, 1500), "abc" + Times(face, 1023)},
      {"two-byte characters after one byte", "a" + Times(QStringLiteral("\u00E9"), 3000),
       "a" + Times(QStringLiteral("\u00E9"), 2047)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::wire::Reply reply;
    reply.result = 7;
    reply.text = c.text;
    const QByteArray frame = win::wire::EncodeReply(reply);
    // The whole frame never exceeds the header plus the longest text.
    EXPECT_LE(std::size_t(frame.size()), win::wire::kReplyHeaderSize + kLongestText);
    // Given the complete frame, ReplySize must report exactly its length, so a reader takes one
    // frame and nothing beyond it.
    const auto size = win::wire::ReplySize(frame.constData(), std::size_t(frame.size()));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::size_t(frame.size()));
    const auto decoded = win::wire::DecodeReply(frame.constData(), std::size_t(frame.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->result, 7);
    EXPECT_EQ(decoded->text, c.arrives);
    // A cut inside a multi-byte sequence would decode to a U+FFFD replacement character.
    EXPECT_FALSE(decoded->text.contains(QChar::ReplacementCharacter));
  }
}

}  // namespace
