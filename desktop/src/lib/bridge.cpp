/*
 * Reads the typed arguments of page commands and routes each command to its registered handler.
 * dispatch looks the name up, parses a JSON body into an Args for named-payload commands, and runs
 * the handler with a respond wrapper that lets only the first outcome through. An ArgumentError
 * thrown by the Args getters, or any other exception, becomes a failure text. All getters go
 * through find, so a key holding JSON null counts as absent everywhere.
 */
#include "lib/bridge.hpp"

#include <atomic>
#include <limits>
#include <memory>

namespace tovel {

Args::Args(std::string_view command, Json object)
    : command_(command), object_(std::move(object)) {}

const Json* Args::find(std::string_view key) const {
  // When the body was JSON null, or the command is raw and Args got an empty object, every key
  // reads as absent.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& Args::require(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) {
    throw ArgumentError("The command " + command_ + " is missing its argument " +
                        std::string(key) + ".");
  }
  return *v;
}

void Args::wrong_type(std::string_view key, std::string_view expected) const {
  throw ArgumentError("The argument " + std::string(key) + " of the command " + command_ +
                      " must be " + std::string(expected) + ".");
}

std::string Args::text(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_string()) wrong_type(key, "a text");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a text");
  return v->get<std::string>();
}

std::uint64_t Args::u64(std::string_view key) const {
  const Json& v = require(key);
  // Accepts numbers parsed as unsigned and signed integers that are zero or more. Fractions and
  // negatives reach wrong_type, which throws and never returns.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  wrong_type(key, "a whole number that is not negative");
}

std::uint32_t Args::u32(std::string_view key) const {
  const Json& v = require(key);
  // 4294967295 passes; 4294967296 fails the upper bound and throws.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  wrong_type(key, "a whole number from 0 to 4294967295");
}

bool Args::boolean(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_boolean()) wrong_type(key, "true or false");
  return v.get<bool>();
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, "true or false");
  return v->get<bool>();
}

const Json& Args::object(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_object()) wrong_type(key, "an object");
  return v;
}

std::optional<Json> Args::optional_object(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) wrong_type(key, "an object");
  return *v;
}

Json Args::value(std::string_view key) const {
  const Json* v = find(key);
  // An absent key and an explicit null both come back as JSON null, so the caller cannot tell them
  // apart.
  return v == nullptr ? Json(nullptr) : *v;
}

void CommandTable::add(std::string name, Payload payload, Handler handler) {
  // Adding a name a second time replaces its earlier entry.
  commands_[std::move(name)] = Entry{payload, std::move(handler)};
}

bool CommandTable::has(std::string_view name) const { return commands_.contains(name); }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // The map keeps its keys sorted, so the names come out in sorted order.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

std::string printable_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // The length is checked before each append. A name of exactly 64 printable characters comes
    // back whole, while a 70-character name yields its first 64 plus "...".
    if (out.size() >= 64) {
      out += "...";
      break;
    }
    // Space, control bytes and every byte above 0x7e, including each byte of a multi-byte UTF-8
    // character, become '?'.
    out += (c >= 0x21 && c <= 0x7e) ? static_cast<char>(c) : '?';
  }
  return out.empty() ? "(no name)" : out;
}

void CommandTable::dispatch(Invocation invocation, Respond respond) const {
  // Whatever the handler does, the page gets one answer: later calls are dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Respond once = [answered, respond = std::move(respond)](Outcome outcome) {
    if (!answered->exchange(true)) respond(std::move(outcome));
  };

  auto it = commands_.find(invocation.command);
  if (it == commands_.end()) {
    // The unknown name comes from the page, so it is made printable first. Names found in the
    // table are used as they stand below.
    once(failure("Tovel has no command called " + printable_name(invocation.command) + "."));
    return;
  }
  const auto& [payload, handler] = it->second;
  const std::string command = invocation.command;

  Json named = Json::object();
  if (payload == Payload::kNamed && !invocation.body.empty()) {
    // Parsing without exceptions yields a discarded value on malformed text. An empty body keeps
    // the empty object, and a body of null is accepted and reads as no arguments.
    named = Json::parse(invocation.body.begin(), invocation.body.end(), nullptr, false);
    if (named.is_discarded() || !(named.is_object() || named.is_null())) {
      once(failure("Tovel could not read the arguments of the command " + command + "."));
      return;
    }
  }
  try {
    // Arguments are read inside the handler, so a missing or mistyped key throws here. If the
    // handler already answered before throwing, once drops the failure built in the catch.
    handler(invocation, Args(command, std::move(named)), once);
  } catch (const ArgumentError& e) {
    once(failure(e.text()));
  } catch (const std::exception&) {
    once(failure("Tovel could not complete the command " + command + "."));
  }
}

}  // namespace tovel
