/*
 * Decodes and checks the page's request description without touching the network.
 * decode_fetch_description percent-decodes the header value and reads a JSON object into a
 * FetchDescription. check_request then tests the URL against the address rule, the method token
 * and each header, dropping refused headers, and yields either a CheckedRequest or the Failure
 * sentence shown to the page. The same token test serves methods and header names, while
 * reason_phrase and failure_text turn status codes and failed transfers into text for the page.
 */
#include "http/fetch_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/text.hpp"

namespace tovel::http {

namespace {

// RFC 9110 tchar.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A token needs at least one byte, so an empty method or header name is refused.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_tchar(c); });
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two bytes after it: for "%4" (size 2) at i=0, 0+2>=2 gives an empty result,
    // while a three-byte escape reads both digits.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit_value(text[i + 1]);
    const int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The two hex digits rebuild one byte, e.g. "%7e" gives 7*16+14=126. Decoded bytes are not
    // checked here, so any byte value can come out.
    out += static_cast<char>(hi * 16 + lo);
    // Skips both digits so that the loop's ++i lands on the byte after the escape.
    i += 2;
  }
  return out;
}

std::optional<FetchDescription> decode_fetch_description(std::string_view header_value) {
  auto decoded = percent_decode(header_value);
  if (!decoded) return std::nullopt;
  // Parsing without exceptions turns bad JSON into a discarded value, which the next line tests
  // along with the object type.
  const Json json = Json::parse(*decoded, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto method = json.find("method");
  const auto url = json.find("url");
  const auto headers = json.find("headers");
  const auto channel = json.find("channel");
  if (method == json.end() || !method->is_string()) return std::nullopt;
  if (url == json.end() || !url->is_string()) return std::nullopt;
  if (headers == json.end() || !headers->is_array()) return std::nullopt;
  if (channel == json.end() || !channel->is_number_integer()) return std::nullopt;
  // Unsigned values above 4294967295 and negative values are refused before the narrowing cast
  // below.
  if (channel->is_number_unsigned() ? channel->get<std::uint64_t>() > 0xFFFFFFFFu
                                    : channel->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  FetchDescription out;
  out.method = method->get<std::string>();
  out.url = url->get<std::string>();
  out.channel = static_cast<std::uint32_t>(channel->get<std::uint64_t>());
  // Each header must be a two-string array such as ["accept","text/plain"], and one malformed
  // entry refuses the whole description. Name and value syntax are only checked later, in
  // check_request.
  for (const auto& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::nullopt;
    }
    out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

bool is_method_token(std::string_view method) { return is_token(method); }

bool is_header_name(std::string_view name) { return is_token(name); }

// An empty value passes. Bytes are read as unsigned char, so bytes above 0x7F compare as at least
// 0x20 and pass.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The name is lowered before the search, so "Content-Length" is refused just like
// "content-length".
bool is_refused_header(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kRefused = {
      "connection", "content-length", "cookie", "host", "keep-alive", "transfer-encoding", "upgrade"};
  const auto l = ascii_lower(name);
  return std::find(kRefused.begin(), kRefused.end(), l) != kRefused.end();
}

// Any code not listed, such as 299 or 600, yields the empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Checks run in a fixed order and stop at the first failure, so a bad URL is the one reported even
// when the method or headers are also bad.
std::variant<CheckedRequest, Failure> check_request(const FetchDescription& d, const AddressRule& rule) {
  CheckedRequest out;
  auto address = parse_address(d.url);
  if (!address) return Failure{std::string(text::kBadAddress)};
  if (!rule.allows(*address)) return Failure{std::string(text::kRefusedAddress)};
  out.address = std::move(*address);
  if (!is_method_token(d.method)) return Failure{std::string(text::kBadMethod)};
  out.method = d.method;
  for (const auto& [name, value] : d.headers) {
    if (!is_header_name(name)) return Failure{std::string(text::kBadHeaderName)};
    // Name syntax is checked first, but a refused header is dropped before its value is checked. A
    // refused name with a line break in its value is therefore removed rather than failing the
    // request.
    if (is_refused_header(name)) continue;
    if (!is_header_value(value)) return Failure{std::string(text::kBadHeaderValue)};
    out.headers.emplace_back(name, value);
  }
  // The comparison is exact and case-sensitive: "post" is a valid token and passes, but sends_body
  // stays false for it.
  out.sends_body = d.method == "POST" || d.method == "PUT" || d.method == "PATCH";
  return out;
}

std::string as_sentence(std::string_view layer_text) {
  std::string s(layer_text);
  while (!s.empty() && is_ascii_space(s.back())) s.pop_back();
  if (s.empty()) return "The connection to the server failed.";
  // Only the first byte is upper-cased, e.g. "transfer closed" becomes "Transfer closed.".
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  // Text already ending in '.', '!' or '?' is left as it is; otherwise one period is added.
  if (s.back() != '.' && s.back() != '!' && s.back() != '?') s += '.';
  return s;
}

// Timeouts, connection failures and redirect limits get fixed sentences and ignore layer_text;
// only kOther shows the layer's own text.
std::string failure_text(FailureKind kind, std::string_view layer_text) {
  switch (kind) {
    case FailureKind::kTimeout: return std::string(text::kTimedOut);
    case FailureKind::kConnect: return std::string(text::kNoConnection);
    case FailureKind::kRedirects: return std::string(text::kTooManyRedirects);
    case FailureKind::kOther: break;
  }
  return as_sentence(layer_text);
}

}  // namespace tovel::http
