#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string_view>

// Reading URLs. Every URL whose host matters to the host (the fetch proxy's addresses and their
// redirects, the media stream's storage address, the service origin) is read through here.
//
// Boost.URL 1.81 takes the longest IPv4 address it finds at the start of an authority and does
// not check that the authority ends there, so "http://127.0.0.1.nip.io/" came out as the host
// 127.0.0.1 followed by the path ".nip.io/". RFC 3986 ends the authority only at "/", "?", "#" or
// the end of the URL; these functions find that end themselves and read such a host as the
// registered name it is.
namespace tovel {

// An absolute URL ("scheme:...", a fragment allowed); empty when the text is not one.
std::optional<boost::urls::url> parse_absolute_url(std::string_view text);

// The reference (absolute, "//host/path", "/path", "path", "?query" or "#fragment") resolved
// against an absolute base, by the rules of RFC 3986; empty when the reference is not a URL.
std::optional<boost::urls::url> resolve_url(const boost::urls::url_view_base& base, std::string_view reference);

}  // namespace tovel
