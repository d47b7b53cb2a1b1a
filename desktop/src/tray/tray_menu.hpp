#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"
#include "updates/texts.hpp"

// The tray's texts and the menu's shape. Every system's tray backend draws this same model, so
// the ids and texts are fixed here once.
namespace tovel::tray {

inline constexpr std::string_view kOpenId = "open";
inline constexpr std::string_view kAboutId = "about";
inline constexpr std::string_view kUpdatesId = "updates";
inline constexpr std::string_view kRestartUpdateId = "restart-update";
inline constexpr std::string_view kQuitId = "quit";

inline constexpr std::string_view kOpenText = "Open Tovel";
inline constexpr std::string_view kAboutText = "About Tovel";
inline constexpr std::string_view kUpdatesText = "Check for Updates\u2026";
inline constexpr std::string_view kQuitText = "Quit Tovel";
inline constexpr std::string_view kRestartText = updates::texts::kRestartToUpdate;
inline constexpr std::string_view kRestartAfterCallText = updates::texts::kRestartAfterCall;

inline constexpr std::string_view kAboutComment = "End-to-end encrypted messages and calls.";

// The tooltip for an unread count: "Tovel", "Tovel: 1 unread message", "Tovel: {c} unread messages".
std::string unread_tooltip(std::uint32_t count);

// The menu as it stands: the fixed items, and the update restart item once an update is ready.
class TrayMenu {
 public:
  std::vector<platform::MenuItem> items() const;

  // Adds the restart item with its first text. False when it was already there (it is added once).
  bool add_restart_item();
  bool has_restart_item() const { return restart_item_; }
  // Renames the restart item; does nothing when there is none.
  void set_restart_text(std::string_view text);

 private:
  bool restart_item_ = false;
  std::string restart_text_{kRestartText};
};

}  // namespace tovel::tray
