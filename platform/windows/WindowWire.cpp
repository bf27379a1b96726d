/*
 * Encodes and decodes the window socket's frames byte by byte in little-endian order, whatever the
 * host's byte order. A request has the fixed size kRequestSize. A reply is a fixed header followed
 * by up to kLongestText bytes of UTF-8. A reader learns the reply's whole length from ReplySize
 * once the header is there, then passes exactly that many bytes to DecodeReply.
 */
#include "WindowWire.h"

#include <cstring>

namespace win::wire {
namespace {

constexpr std::uint32_t kRequestMagic = 0x4E49574A;  // "JWIN"
constexpr std::uint32_t kReplyMagic = 0x5045524A;    // "JREP"

template <class T>
void Put(char*& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    *out++ = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <class T>
T Get(const char*& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= std::uint64_t(static_cast<unsigned char>(*in++)) << (8 * i);
  // For int64 the cast back to T gives back the negative value that Put wrote.
  return static_cast<T>(value);
}

// Accepts exactly the values of Op, 1 through 6.
bool KnownOp(std::uint32_t op) { return op >= 1 && op <= 6; }

}  // namespace

std::array<char, kRequestSize> EncodeRequest(const Request& request) {
  std::array<char, kRequestSize> frame{};
  char* out = frame.data();
  Put(out, kRequestMagic);
  Put(out, static_cast<std::uint32_t>(request.op));
  Put(out, request.control);
  Put(out, request.message);
  Put(out, request.wParam);
  Put(out, request.lParam);
  return frame;
}

std::optional<Request> DecodeRequest(const char* data, std::size_t size) {
  // A short frame or extra bytes are refused before any field is read.
  if (size != kRequestSize) return std::nullopt;
  const char* in = data;
  if (Get<std::uint32_t>(in) != kRequestMagic) return std::nullopt;
  const auto op = Get<std::uint32_t>(in);
  if (!KnownOp(op)) return std::nullopt;
  Request request;
  request.op = static_cast<Op>(op);
  request.control = Get<std::uint64_t>(in);
  request.message = Get<std::uint32_t>(in);
  request.wParam = Get<std::uint64_t>(in);
  request.lParam = Get<std::int64_t>(in);
  return request;
}

QByteArray EncodeReply(const Reply& reply) {
  QByteArray text = reply.text.toUtf8();
  if (std::size_t(text.size()) > kLongestText) {
    // Cut before the character that does not fit whole: a continuation byte
    // (10xxxxxx) at the cut belongs to a character that started before it.
    int cut = int(kLongestText);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.truncate(cut);
  }
  QByteArray frame(int(kReplyHeaderSize), '\0');
  char* out = frame.data();
  Put(out, kReplyMagic);
  Put(out, static_cast<std::uint32_t>(reply.status));
  Put(out, reply.result);
  // The length field gives the text's size after any cut, so header and body agree.
  Put(out, static_cast<std::uint32_t>(text.size()));
  return frame + text;
}

std::optional<std::size_t> ReplySize(const char* header, std::size_t size) {
  if (size < kReplyHeaderSize) return std::nullopt;
  const char* in = header;
  if (Get<std::uint32_t>(in) != kReplyMagic) return std::nullopt;
  const auto status = Get<std::uint32_t>(in);
  // Refuses any status above NoWindow, the highest value defined.
  if (status > static_cast<std::uint32_t>(Status::NoWindow)) return std::nullopt;
  // The result is read only to move on to the length field.
  Get<std::int64_t>(in);
  const auto length = Get<std::uint32_t>(in);
  if (length > kLongestText) return std::nullopt;
  return kReplyHeaderSize + length;
}

std::optional<Reply> DecodeReply(const char* data, std::size_t size) {
  const auto whole = ReplySize(data, size);
  // A frame shorter or longer than its header says is refused.
  if (!whole || *whole != size) return std::nullopt;
  // Skips the magic, which ReplySize has already checked.
  const char* in = data + 4;
  Reply reply;
  reply.status = static_cast<Status>(Get<std::uint32_t>(in));
  reply.result = Get<std::int64_t>(in);
  const auto length = Get<std::uint32_t>(in);
  reply.text = QString::fromUtf8(in, int(length));
  return reply;
}

}  // namespace win::wire
