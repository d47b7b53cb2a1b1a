#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/bridge.hpp"
#include "platform/login_item.hpp"

namespace tovel::tray {

// Written into the data folder once the default has been applied or the user has chosen, so the
// default never overrides a choice.
inline constexpr std::string_view kAutostartMarker = "autostart-default-applied";

// Login start: the commands autostart_get and autostart_set, and the default applied once.
class Autostart {
 public:
  Autostart(platform::LoginItem& item, std::filesystem::path data_folder)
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

}  // namespace tovel::tray
