#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/address.hpp"
#include "lib/bridge.hpp"

// The rules of the native fetch proxy that need no network: reading the page's request
// description, the address rule, the header rules and the failure texts. Kept apart from the
// transfer itself so that each rule is tested and fuzzed on its own.
namespace tovel::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace text {
inline constexpr std::string_view kNotReadable = "The request was not readable.";
inline constexpr std::string_view kBadAddress = "That address is not valid.";
inline constexpr std::string_view kRefusedAddress = "Tovel does not call that address.";
inline constexpr std::string_view kBadMethod = "That method is not valid.";
inline constexpr std::string_view kBadHeaderName = "A header name is not valid.";
inline constexpr std::string_view kBadHeaderValue = "A header value is not valid.";
inline constexpr std::string_view kNoClient = "Tovel could not start its network client.";
inline constexpr std::string_view kNotSent = "Tovel could not send that request.";
inline constexpr std::string_view kCancelled = "The request was cancelled.";
inline constexpr std::string_view kTimedOut = "The server took too long to answer.";
inline constexpr std::string_view kNoConnection = "Tovel could not connect to the server.";
inline constexpr std::string_view kTooManyRedirects = "The server sent Tovel somewhere it does not go.";
}  // namespace text

// The page's description of one request, as carried (percent-encoded JSON) in x-tovel-fetch.
struct FetchDescription {
  std::string method;
  std::string url;
  HeaderList headers;
  std::uint32_t channel = 0;
};

// Percent-decodes the header value and reads the JSON object. Empty when anything is missing,
// of the wrong type or not decodable; the caller answers "The request was not readable.".
std::optional<FetchDescription> decode_fetch_description(std::string_view header_value);

// Decodes %XX escapes; every other byte stands for itself. Empty on a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// An HTTP method token (any valid token, not only the standard methods).
bool is_method_token(std::string_view method);
bool is_header_name(std::string_view name);
// Visible characters, spaces, tabs and bytes above 0x7F; never a line break or a NUL, which
// would let one header smuggle another.
bool is_header_value(std::string_view value);
// Headers that the host sets itself or that would change the connection: dropped silently.
bool is_refused_header(std::string_view name);

// The standard reason phrase of a status code, or "" when the code has none.
std::string_view reason_phrase(int status);

// A request that passed every rule, ready for the HTTP layer.
struct CheckedRequest {
  std::string method;
  Address address;
  HeaderList headers;  // in the page's order, refused ones removed
  bool sends_body = false;
};

// Steps 4 to 7 of the command: the URL, the address rule, the method and the headers. The
// failure is the sentence the page receives.
std::variant<CheckedRequest, Failure> check_request(const FetchDescription& description, const AddressRule& rule);

// How a failed transfer is described to the page, first matching rule first.
enum class FailureKind { kTimeout, kConnect, kRedirects, kOther };
std::string failure_text(FailureKind kind, std::string_view layer_text);

// Turns a text of the HTTP layer ("transfer closed with 3 bytes remaining to read") into a
// sentence the page can show.
std::string as_sentence(std::string_view layer_text);

}  // namespace tovel::http
