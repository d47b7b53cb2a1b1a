#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/tray.hpp"
#include "tray/tray_menu.hpp"

namespace tovel::tray {

// The tray icon as the user sees it: the menu with its restart item and the tooltip with the
// unread count. It draws through the system's tray; changes made before the icon exists are kept
// and shown when it is created. Main thread only.
class TrayIcon {
 public:
  explicit TrayIcon(platform::Tray& tray) : tray_(tray), tooltip_(unread_tooltip(0)) {}

  void create(platform::Tray::Activated on_item, platform::Tray::Clicked on_click);
  void set_unread(std::uint32_t count);
  void add_restart_item();
  void rename_restart_item(std::string_view text);

  const TrayMenu& menu() const { return menu_; }
  const std::string& tooltip() const { return tooltip_; }

 private:
  platform::Tray& tray_;
  TrayMenu menu_;
  std::string tooltip_;
  bool created_ = false;
};

// set_unread: answers at once; the tooltip changes on the main thread.
void register_tray_commands(CommandTable& commands, TrayIcon& icon, platform::MainThread& main_thread);

}  // namespace tovel::tray
