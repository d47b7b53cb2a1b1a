/*
 * Turns a Range header into one of three outcomes: no range, unsatisfiable, or one inclusive byte
 * range within size bytes. It then cuts the answer's span to kMaxAnswerBytes. interpret_range is
 * called first, and answer_span takes its result with the same size.
 */
#include "media_stream/range.hpp"

#include <algorithm>

#include "lib/text.hpp"

namespace tovel::media {

RangeAsk interpret_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return NoRange{};
  std::string_view v = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return NoRange{};
  v.remove_prefix(kUnit.size());
  if (v.find(',') != std::string_view::npos) return NoRange{};
  v = trim(v);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return NoRange{};
  const auto a = trim(v.substr(0, dash));
  const auto b = trim(v.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {
    const auto n = parse_digits(b);
    if (!n) return NoRange{};
    if (*n == 0 || size == 0) return Unsatisfiable{};
    // Suffix form: with size 1000, "-300" gives 700..999, and "-5000" asks for more than the file
    // and gives 0..999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  const auto first = parse_digits(a);
  if (!first) return NoRange{};
  std::uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    const auto n = parse_digits(b);
    if (!n) return NoRange{};
    last = *n;
  }
  if (size == 0 || *first >= size) return Unsatisfiable{};
  r.first = *first;
  r.last = std::min(last, size - 1);
  if (r.last < r.first) return Unsatisfiable{};
  return r;
}

std::optional<ByteRange> answer_span(const RangeAsk& ask, std::uint64_t size) {
  ByteRange r;
  if (const auto* asked = std::get_if<ByteRange>(&ask)) {
    r = *asked;
  } else {
    if (size == 0) return std::nullopt;
    r = {0, size - 1};
  }
  // Keeps at most kMaxAnswerBytes from first, so a range of 0..20000000 becomes 0..8388607.
  r.last = std::min(r.last, r.first + (kMaxAnswerBytes - 1));
  return r;
}

}  // namespace tovel::media
