#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tovel::platform {

// The per-user item that starts Tovel, hidden, when the user signs in to the system. Every
// failure is a sentence from the login-item service, shown to the user unchanged.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // True when the item is present and switched on; an item the user switched off in the
  // system's start-up settings counts as off.
  virtual std::variant<bool, std::string> enabled() = 0;
  // Empty on success, else the failure sentence.
  virtual std::optional<std::string> enable() = 0;
  virtual std::optional<std::string> disable() = 0;
};

}  // namespace tovel::platform
