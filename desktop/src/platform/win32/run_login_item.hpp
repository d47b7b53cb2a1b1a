#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/login_item.hpp"

// Login start on Windows: a value in the current user's Run key that starts the executable with
// --hidden. The system's start-up settings switch such an entry off without removing it, by a
// value of the same name under the StartupApproved key; that entry then counts as off.
namespace tovel::win32 {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The Run value's command line: the executable quoted (a Windows path cannot hold a quote),
// then --hidden. Empty when the path is empty or holds a quote or a line break.
std::optional<std::string> run_command(std::string_view executable);

// Whether a StartupApproved value leaves the entry on: the system writes an even first byte
// (02, 06) for on and an odd one (03, 07) for off. A value too short to say counts as on.
bool startup_approved(const std::vector<unsigned char>& value);

class RunLoginItem final : public platform::LoginItem {
 public:
  // value_name is the Run value's name; the product name in the host.
  RunLoginItem(std::string value_name, std::string executable)
      : value_name_(std::move(value_name)), executable_(std::move(executable)) {}

  std::variant<bool, std::string> enabled() override;
  std::optional<std::string> enable() override;
  std::optional<std::string> disable() override;

 private:
  std::string value_name_;
  std::string executable_;
};

}  // namespace tovel::win32
