/*
 * Builds the tray tooltip text and the menu item list from fixed ids and texts, with one optional
 * restart item whose text can change after it is added.
 */
#include "tray/tray_menu.hpp"

#include "lib/app_identity.hpp"

namespace tovel::tray {

std::string unread_tooltip(std::uint32_t count) {
  const std::string name(identity::kProductName);
  // Zero unread shows only the product name and one uses the singular; for example, a count of 3
  // gives the name followed by ": 3 unread messages".
  if (count == 0) return name;
  if (count == 1) return name + ": 1 unread message";
  return name + ": " + std::to_string(count) + " unread messages";
}

std::vector<platform::MenuItem> TrayMenu::items() const {
  using platform::MenuItemKind;
  std::vector<platform::MenuItem> out{
      {std::string(kOpenId), std::string(kOpenText), MenuItemKind::kAction},
      {"", "", MenuItemKind::kSeparator},
      {std::string(kAboutId), std::string(kAboutText), MenuItemKind::kAbout},
      {std::string(kUpdatesId), std::string(kUpdatesText), MenuItemKind::kAction},
  };
  // The restart item sits with the update check it came from.
  if (restart_item_) out.push_back({std::string(kRestartUpdateId), restart_text_, MenuItemKind::kAction});
  out.push_back({"", "", MenuItemKind::kSeparator});
  out.push_back({std::string(kQuitId), std::string(kQuitText), MenuItemKind::kAction});
  return out;
}

bool TrayMenu::add_restart_item() {
  // Adding a second time returns false and keeps any text set since the first add, rather than
  // resetting it to kRestartText.
  if (restart_item_) return false;
  restart_item_ = true;
  restart_text_ = std::string(kRestartText);
  return true;
}

void TrayMenu::set_restart_text(std::string_view text) {
  if (restart_item_) restart_text_ = std::string(text);
}

}  // namespace tovel::tray
