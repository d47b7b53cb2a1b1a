#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bridge.hpp"
#include "platform/login_item.hpp"

namespace tovel::login_start {

// Written into the data folder once the default has been applied or the user has chosen, so the
// default never overrides a choice.
inline constexpr std::string_view kAutostartMarker = "autostart-default-applied";

// Login start: the per-user item that starts Tovel hidden at sign-in, as the user chose it, and
// the default (on) applied once.
class LoginStart {
 public:
  LoginStart(platform::LoginItem& item, std::filesystem::path data_folder)
      : item_(item), data_folder_(std::move(data_folder)) {}

  Outcome get();
  Outcome set(bool on);

  enum class Default { kAlreadyApplied, kApplied, kFailed };
  // First start: switch login start on and write the marker. A failure writes nothing, so the
  // next start tries again.
  Default apply_default_once();

 private:
  // Empty on success, else the reason.
  std::optional<std::string> write_marker();

  platform::LoginItem& item_;
  std::filesystem::path data_folder_;
};

// autostart_get and autostart_set.
void register_login_start_commands(CommandTable& commands, LoginStart& login_start);

}  // namespace tovel::login_start
