// Feeds arbitrary Range headers and file sizes through the range rules: nothing may crash, and
// every answer must lie inside the file and within the 8 MiB cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "media_stream/chunks.hpp"
#include "media_stream/range.hpp"

using namespace tovel::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  file_size %= kMaxMediaBytes + 1;
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto ask = interpret_range(header, file_size);
  if (auto* r = std::get_if<ByteRange>(&ask)) {
    if (r->first > r->last || r->last >= file_size) std::abort();
  }
  if (std::holds_alternative<Unsatisfiable>(ask)) return 0;
  const auto span = answer_span(ask, file_size);
  if (!span) {
    if (file_size != 0) std::abort();
    return 0;
  }
  if (span->last >= file_size || span->last - span->first + 1 > kMaxAnswerBytes) std::abort();
  // The chunks it needs stay inside the encrypted object.
  const std::uint64_t chunk = kMinChunk << (data[0] % 15);
  const ChunkLayout layout{file_size, chunk};
  const auto [from, to] = layout.encrypted_range(span->first / chunk, span->last / chunk);
  if (from > to || to >= layout.encrypted_size()) std::abort();
  return 0;
}
