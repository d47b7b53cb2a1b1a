/*
 * Cleans a page-suggested file name into one the save dialog can offer. The name is cut to its
 * last path part and decoded from UTF-8 into code points, with bad bytes dropped. Control and
 * refused characters are filtered out, and white space and leading dots are trimmed until nothing
 * changes. The result is limited to 200 code points and encoded back to UTF-8. cut_utf8 separately
 * shortens UTF-8 text to a byte limit at a character boundary.
 */
#include "files/save_name.hpp"

#include <vector>

namespace tovel::files {

namespace {

// Decodes UTF-8, dropping malformed bytes, overlong forms and surrogates.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, its payload bits and the smallest code point that
    // length may encode. A stray continuation byte, or a lead above 0xF7, is skipped on its own.
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      ++i;
      continue;
    }
    // A sequence that would run past the end is dropped one byte at a time; its remaining bytes
    // then fail as lead bytes too.
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // A cp below min is an overlong form: 0xC0 0xAF gives 0x2F, under the two-byte minimum of
    // 0x80, so it is dropped. Only the lead byte is skipped, and the following bytes are examined
    // again.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Input comes from decode, so cp is a valid scalar value and the four-byte case never exceeds
// 0x10FFFF.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_removed(char32_t c) {
  // Removes C0 controls, DEL and C1 controls, plus punctuation that Windows refuses in names. The
  // slashes are already gone along with the path prefix.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return false;
  }
}

// Copies the middle range back, so a vector of only spaces becomes empty.
void trim(std::vector<char32_t>& v) {
  std::size_t b = 0;
  while (b < v.size() && is_space(v[b])) ++b;
  std::size_t e = v.size();
  while (e > b && is_space(v[e - 1])) --e;
  v = std::vector<char32_t>(v.begin() + static_cast<std::ptrdiff_t>(b),
                            v.begin() + static_cast<std::ptrdiff_t>(e));
}

}  // namespace

std::string sanitize_file_name(std::string_view suggested) {
  // Only the text after the last slash or backslash stays: "a/b\c.txt" becomes "c.txt".
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::vector<char32_t> name;
  for (char32_t c : decode(suggested)) {
    if (!is_removed(c)) name.push_back(c);
  }
  // Trimming and dropping leading dots repeat until neither changes anything: ". . x" must not
  // come out as " x" or ".", and a name of dots and spaces only leaves nothing.
  for (std::size_t before = name.size() + 1; before != name.size();) {
    before = name.size();
    trim(name);
    std::size_t dots = 0;
    while (dots < name.size() && name[dots] == '.') ++dots;
    name.erase(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dots));
  }
  if (name.empty()) return "Tovel file";
  // The limit counts code points, not bytes.
  if (name.size() > 200) name.resize(200);
  std::string out;
  for (char32_t c : name) encode(c, out);
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace tovel::files
