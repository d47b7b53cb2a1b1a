/*
 * Tests the tray's unread tooltip and its menu model. `unread_tooltip` formats a count, and
 * `TrayMenu` holds a fixed list of items that gains a single restart item, whose text can later be
 * swapped.
 */
#include <gtest/gtest.h>

#include "tray/tray_menu.hpp"

namespace tovel::tray {
namespace {

// A count of 0 gives plain "Tovel", 1 takes the singular, and every other count takes the plural.
// The largest 32-bit count prints in full.
TEST(TrayTooltip, FollowsTheUnreadCount) {
  const std::pair<std::uint32_t, const char*> table[] = {
      {0, "Tovel"},
      {1, "Tovel: 1 unread message"},
      {2, "Tovel: 2 unread messages"},
      {10, "Tovel: 10 unread messages"},
      {4294967295u, "Tovel: 4294967295 unread messages"},
  };
  for (const auto& [count, text] : table) EXPECT_EQ(unread_tooltip(count), text) << count;
}

// Reduces the menu to "id=text" strings, with "-" for separators, so whole menus compare in one
// assertion.
std::vector<std::string> shape(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items()) {
    out.push_back(item.kind == platform::MenuItemKind::kSeparator ? "-" : item.id + "=" + item.text);
  }
  return out;
}

TEST(TrayMenuModel, HasTheFixedItemsAndGainsTheRestartItemOnce) {
  TrayMenu menu;
  // Six fixed items, with separators after Open and before Quit.
  EXPECT_EQ(shape(menu), (std::vector<std::string>{"open=Open Tovel", "-", "about=About Tovel",
                                                    "updates=Check for Updates\u2026", "-",
                                                    "quit=Quit Tovel"}));
  EXPECT_EQ(menu.items()[2].kind, platform::MenuItemKind::kAbout);
  // The ellipsis is the one character U+2026, not three dots.
  EXPECT_EQ(menu.items()[3].text, "Check for Updates\xE2\x80\xA6");

  // Renaming before the item exists has no effect, as the next shape shows.
  menu.set_restart_text("ignored while there is no item");
  EXPECT_TRUE(menu.add_restart_item());
  // A second add returns false and does not duplicate the item.
  EXPECT_FALSE(menu.add_restart_item());
  // The restart item goes in at index 4, after Updates and before the last separator.
  EXPECT_EQ(shape(menu), (std::vector<std::string>{"open=Open Tovel", "-", "about=About Tovel",
                                                    "updates=Check for Updates\u2026",
                                                    "restart-update=Restart to Update", "-",
                                                    "quit=Quit Tovel"}));
  menu.set_restart_text(kRestartAfterCallText);
  // Only the text changes; the id stays "restart-update".
  EXPECT_EQ(menu.items()[4].text, "Restart When the Call Ends");
  EXPECT_EQ(menu.items()[4].id, "restart-update");
}

}  // namespace
}  // namespace tovel::tray
