/*
 * Parses and orders semantic versions, then says whether a candidate version is newer than the
 * running one. Parsing checks and strips the build metadata, splits off the pre-release and
 * requires exactly three numeric core parts. Ordering compares the core numbers first, then the
 * pre-release identifiers.
 */
#include "updates/semver.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tovel::updates {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // Empty pieces are kept, so "1..2" gives three parts and a trailing dot gives an empty last
    // part, which the identifier and number checks then reject.
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  // Build metadata is validated but dropped, so 1.0.0+a and 1.0.0+b compare equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // The first dash starts the pre-release and later dashes stay inside it: 1.0.0-rc-1 has the
  // single identifier rc-1.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    has_pre = true;
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemanticVersion v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && !number(id)) return std::nullopt;  // leading zero or too large
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // For 1.0.0-rc against 1.0.0 the emptiness flags compare false with true, giving less; two
  // releases compare equal.
  if (prerelease.empty() || o.prerelease.empty()) {
    // A release ranks above any of its pre-releases.
    return prerelease.empty() <=> o.prerelease.empty();
  }
  const auto n = std::min(prerelease.size(), o.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = prerelease[i];
    const auto& b = o.prerelease[i];
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // number succeeds here for identifiers from parse, which rejects digit identifiers with a
      // leading zero or one that overflows.
      if (auto c = *number(a) <=> *number(b); c != 0) return c;
    } else if (an != bn) {
      // Numeric identifiers rank below alphanumeric ones, so alpha.1 comes before alpha.beta.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list is greater: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return prerelease.size() <=> o.prerelease.size();
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = SemanticVersion::parse(candidate);
  auto b = SemanticVersion::parse(current);
  // If either text is not a semantic version, any difference between the texts counts as newer.
  if (!a || !b) return candidate != current;
  return *a > *b;
}

}  // namespace tovel::updates
