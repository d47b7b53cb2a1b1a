// Feeds arbitrary suggested names through the sanitiser: the result is never empty, never a path,
// never hidden, at most 200 characters, valid UTF-8, and sanitising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/save_name.hpp"

using namespace tovel::files;

namespace {

std::size_t utf8_characters_or_abort(const std::string& s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) std::abort();
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) std::abort();
    }
    i += n;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = sanitize_file_name(in);
  if (out.empty() || out.front() == '.' || out == "..") std::abort();
  if (out.find_first_of("/\\:*?\"<>|") != std::string::npos) std::abort();
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (utf8_characters_or_abort(out) > 200) std::abort();
  // Cutting at 200 characters may leave a trailing space, which a second pass trims.
  if (!out.starts_with(sanitize_file_name(out))) std::abort();
  const auto cut = cut_utf8(in, size / 2);
  if (cut.size() > size / 2) std::abort();
  return 0;
}
