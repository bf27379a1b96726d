#pragma once
// The frames a window's socket takes and gives: one request per connection,
// one reply, then the server closes. Fixed sizes, little-endian, a magic word
// first, so that anything else is told apart and refused.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace win::wire {

enum class Op : std::uint32_t {
  SendMessage = 1,  // deliver `message` to `control`
  FirstTabItem = 2,  // the dialog search from the top of `control`
  Minimise = 3,
  IsIconic = 4,
  GetText = 5,  // a window's caption, a control's text
  IsWindow = 6,  // whether `control` still exists
};

struct Request {
  Op op = Op::SendMessage;
  std::uint64_t control = 0;  // 0: the served window itself
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

enum class Status : std::uint32_t { Ok = 0, NoWindow = 1 };

struct Reply {
  Status status = Status::Ok;
  std::int64_t result = 0;
  QString text;  // GetText only
};

constexpr std::size_t kRequestSize = 4 + 4 + 8 + 4 + 8 + 8;
constexpr std::size_t kReplyHeaderSize = 4 + 4 + 8 + 4;
// Bytes of UTF-8 in a reply; a longer text is cut after its last character
// that fits whole.
constexpr std::size_t kLongestText = 4096;

std::array<char, kRequestSize> EncodeRequest(const Request& request);
// None for anything that is not exactly one well-formed request.
std::optional<Request> DecodeRequest(const char* data, std::size_t size);

QByteArray EncodeReply(const Reply& reply);
// The length of the whole reply once its header is there; none when the
// header is not a reply's.
std::optional<std::size_t> ReplySize(const char* header, std::size_t size);
std::optional<Reply> DecodeReply(const char* data, std::size_t size);

}  // namespace win::wire
