#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::updates {

// A semantic version (MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build data
// after "+"), ordered by the precedence rules of Semantic Versioning 2.0.0: build data is ignored,
// a pre-release comes before its release, and pre-release identifiers compare numerically when
// both are numbers, else as ASCII text, with numbers before text.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;

  static std::optional<SemanticVersion> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// True when `candidate` is newer than `current`. When either text is not a semantic version the
// two can only be told apart, not ordered: the candidate then counts as newer when the texts differ.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace tovel::updates
