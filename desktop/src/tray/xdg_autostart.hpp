#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/login_item.hpp"

// Login start on Linux desktops: an XDG autostart entry in the user's configuration folder. It
// needs no toolkit, so it lives with the logic and is tested without a display.
namespace tovel::tray {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart. Empty when neither can be found.
std::filesystem::path xdg_autostart_folder(
    const std::function<std::optional<std::string>(const char*)>& env);

// The autostart entry that starts the executable with --hidden. Empty when the path cannot be
// written into an Exec line (it holds a line break or a NUL).
std::optional<std::string> autostart_entry_text(std::string_view executable);

// Whether an entry's text starts the program: its [Desktop Entry] group exists and neither
// Hidden=true nor X-GNOME-Autostart-enabled=false (the two ways desktops switch an entry off)
// is set in it.
bool autostart_entry_enabled(std::string_view text);

class XdgLoginItem final : public platform::LoginItem {
 public:
  XdgLoginItem(std::filesystem::path folder, std::string executable)
      : folder_(std::move(folder)), executable_(std::move(executable)) {}

  std::variant<bool, std::string> enabled() override;
  std::optional<std::string> enable() override;
  std::optional<std::string> disable() override;

  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path folder_;
  std::string executable_;
};

}  // namespace tovel::tray
