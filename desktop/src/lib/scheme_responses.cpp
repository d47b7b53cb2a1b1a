/*
 * Builds the responses the asset and command schemes send back to the web view. scheme_path pulls
 * a decoded path out of a request URL, and asset_response serves files with the policy header.
 * refuse_command screens command requests, and command_response turns an Outcome into JSON, raw
 * bytes or a marked 500. Every response goes through make, which puts Content-Type first;
 * content_type and extra_headers rely on that position.
 */
#include "lib/scheme_responses.hpp"

#include "lib/app_identity.hpp"
#include "lib/host.hpp"
#include "lib/text.hpp"

namespace tovel {

namespace {

// A "%" not followed by two hex digits stays as it is, as the web view's own parsers keep it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both following characters must exist and be hex digits: "%41" becomes "A", while "%4" at the
    // end or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

SchemeResponse make(int status, std::string reason, std::string content_type, Bytes body,
                    std::vector<std::pair<std::string, std::string>> extra) {
  SchemeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string_view SchemeResponse::content_type() const {
  return headers.empty() ? std::string_view() : std::string_view(headers.front().second);
}

std::vector<std::pair<std::string, std::string>> SchemeResponse::extra_headers() const {
  if (headers.empty()) return {};
  return {headers.begin() + 1, headers.end()};
}

std::string SchemeResponse::header_block() const {
  std::string block;
  for (const auto& [name, value] : headers) {
    // Lines are joined with CRLF and no trailing break, so two headers give "A: 1", CRLF, "B: 2".
    if (!block.empty()) block += "\r\n";
    block += name + ": " + value;
  }
  return block;
}

std::string scheme_path(std::string_view url) {
  const auto scheme_end = url.find(':');
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 1);
  // With an authority, everything up to the next "/", "?" or "#" is the host and is dropped. A URL
  // with nothing after its host yields "/".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto authority_end = rest.find_first_of("/?#");
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty() || rest.front() != '/') return "/" + percent_decode(rest);
  return percent_decode(rest);
}

std::optional<SchemeResponse> asset_response(const Description& description, std::string_view path) {
  auto asset = description.assets.serve(path);
  if (!asset) return std::nullopt;
  // An unknown path gives no response here. A served asset always carries the policy header and
  // nosniff alongside its own MIME type.
  return make(200, "OK", std::move(asset->mime_type), std::move(asset->body),
              {{"Content-Security-Policy", description.policy.header_value()}, {"X-Content-Type-Options", "nosniff"}});
}

std::string command_name(std::string_view path) {
  // Only one leading slash is removed, so "/fetch" and "fetch" name the same command.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

std::optional<std::string> refuse_command(std::string_view page_url, std::optional<std::string_view> origin,
                                          std::string_view method) {
  const std::string prefix = std::string(identity::kAssetOrigin) + "/";
  // The page must lie under the asset origin, and an Origin header, when sent, must match it
  // exactly. A request without an Origin header is judged on the page URL alone.
  if (page_url.substr(0, prefix.size()) != prefix || (origin && *origin != identity::kAssetOrigin)) {
    return "Tovel answers only its own pages.";
  }
  // The origin check comes first, so a foreign page gets that refusal even for a GET.
  if (method != "POST") return "Commands are sent with POST.";
  return std::nullopt;
}

SchemeResponse command_response(Outcome outcome) {
  const std::string origin(identity::kAssetOrigin);
  if (auto* json = std::get_if<Json>(&outcome)) {
    const auto text = json->dump();
    return make(200, "OK", "application/json", Bytes(text.begin(), text.end()),
                {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}});
  }
  if (auto* bytes = std::get_if<Bytes>(&outcome)) {
    return make(200, "OK", "application/octet-stream", std::move(*bytes),
                {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}});
  }
  // Anything that is neither JSON nor bytes is a Failure. Its text goes out as a plain-text 500,
  // marked with X-Tovel-Failure and carrying the same CORS and no-store headers as a success.
  const auto& text = std::get<Failure>(outcome).text;
  return make(500, "Internal Server Error", "text/plain; charset=utf-8", Bytes(text.begin(), text.end()),
              {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}, {"X-Tovel-Failure", "1"}});
}

}  // namespace tovel
