#pragma once

#include <string>
#include <string_view>

namespace tovel::files {

// The name offered in the save dialog for a name the page suggested: only the last path part,
// without control characters or the characters file systems refuse, trimmed, without leading
// dots (no hidden files), at most 200 characters; "Tovel file" when nothing is left. Bytes that
// are not UTF-8 are dropped.
std::string sanitize_file_name(std::string_view suggested);

// Cuts UTF-8 text to at most max_bytes bytes without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tovel::files
