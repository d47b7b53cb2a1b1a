#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/bridge.hpp"

namespace tovel {

struct Description;

// What the host answers on its own schemes (the client's files and the command bridge), the same
// on every system. Each backend only carries these answers into its web view's request and
// response objects.
struct SchemeResponse {
  int status = 200;
  std::string reason;  // the status line's phrase, for web views that want one
  // Content-Type comes first; the rest in the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;

  std::string_view content_type() const;
  // Every header but Content-Type.
  std::vector<std::pair<std::string, std::string>> extra_headers() const;
  // The headers as one block of "Name: value" lines separated by CR LF.
  std::string header_block() const;
};

// The path of a URL on one of the host's schemes ("tovel-app://localhost/a%20b?x#y" gives "/a b"):
// after the authority, before the query and the fragment, percent-decoded. "/" when it has none.
std::string scheme_path(std::string_view url);

// The client's file for a request path, with the security policy; nothing when the build has no
// start page to fall back to (the backend fails the request).
std::optional<SchemeResponse> asset_response(const Description& description, std::string_view path);

// The command named by a request path ("/save_begin" names save_begin).
std::string command_name(std::string_view path);

// Commands are answered only for the client's own pages, and only when sent with POST. page_url
// is the web view's current address, origin the request's Origin header when it has one. The
// failure's sentence when the request is refused, else nothing.
std::optional<std::string> refuse_command(std::string_view page_url, std::optional<std::string_view> origin,
                                          std::string_view method);

// A command's outcome as the page's half of the bridge reads it: JSON or raw bytes with 200, a
// failure's sentence with 500 and the X-Tovel-Failure header.
SchemeResponse command_response(Outcome outcome);

}  // namespace tovel
