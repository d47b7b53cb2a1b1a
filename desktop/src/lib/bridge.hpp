#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/headers.hpp"

namespace tovel {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// One call of a command by the page: its name, the raw body and the request headers.
struct Invocation {
  std::string command;
  Bytes body;
  RequestHeaders headers;
};

struct Failure {
  std::string text;  // one or two complete sentences, shown to the user unchanged
};

// The single result of an invocation: a JSON value, raw bytes, or a failure text.
using Outcome = std::variant<Json, Bytes, Failure>;

inline Outcome failure(std::string text) { return Failure{std::move(text)}; }

// Delivers the outcome. The bridge makes it safe to call from any thread and ignores every call
// after the first, so a command can never answer twice.
using Respond = std::function<void(Outcome)>;

// Thrown by Args when an argument is missing or has the wrong type; the bridge turns it into a
// failure that names the command and the key before the command body has done anything.
class ArgumentError : public std::exception {
 public:
  explicit ArgumentError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The named arguments of one invocation. Keys the command does not ask for are ignored.
class Args {
 public:
  Args(std::string_view command, Json object);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  const Json& object(std::string_view key) const;
  std::optional<Json> optional_object(std::string_view key) const;
  // Any JSON value, present or null.
  Json value(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;  // null when absent or JSON null
  const Json& require(std::string_view key) const;
  [[noreturn]] void wrong_type(std::string_view key, std::string_view expected) const;

  std::string command_;
  Json object_;
};

enum class Payload {
  kNamed,  // the body is a JSON object of named arguments
  kRaw,    // the body is uninterpreted bytes; small arguments travel as request headers
};

using Handler = std::function<void(const Invocation&, const Args&, Respond)>;

// The host's commands by exact name. Dispatch decodes the payload, runs the handler and makes
// sure exactly one outcome reaches the page, whatever the handler does.
class CommandTable {
 public:
  void add(std::string name, Payload payload, Handler handler);
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  void dispatch(Invocation invocation, Respond respond) const;

 private:
  struct Entry {
    Payload payload;
    Handler handler;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

// A command name as it may appear inside a failure text: printable ASCII only, at most 64
// characters, so whatever the page sends cannot garble the sentence.
std::string printable_name(std::string_view name);

}  // namespace tovel
