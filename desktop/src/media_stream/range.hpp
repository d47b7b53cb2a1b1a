#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace tovel::media {

inline constexpr std::uint64_t kMaxAnswerBytes = 8388608;  // 8 MiB of plaintext per answer

struct NoRange {};        // no header, or one that is ignored: the answer starts at byte 0
struct Unsatisfiable {};  // answered 416
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
using RangeAsk = std::variant<NoRange, Unsatisfiable, ByteRange>;

// Reads a Range header against a file of size bytes. Only one range of the form "bytes=A-B",
// "bytes=A-" or "bytes=-N" is honoured; several ranges or anything else count as no header.
RangeAsk interpret_range(std::optional<std::string_view> header, std::uint64_t size);

// The bytes one answer carries: the asked range (or the whole file) cut to kMaxAnswerBytes.
// Empty when the answer has no body (an empty file).
std::optional<ByteRange> answer_span(const RangeAsk& ask, std::uint64_t size);

}  // namespace tovel::media
