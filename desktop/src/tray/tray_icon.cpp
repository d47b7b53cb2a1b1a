/*
 * Holds the tray's menu and tooltip and pushes them to the platform tray. Before create(), changes
 * only update the stored model; after it, each change is also sent to the tray. The set_unread
 * command posts its work to the main thread and answers without waiting.
 */
#include "tray/tray_icon.hpp"

namespace tovel::tray {

void TrayIcon::create(platform::Tray::Activated on_item, platform::Tray::Clicked on_click) {
  tray_.create(menu_.items(), tooltip_, std::move(on_item), std::move(on_click));
  created_ = true;
}

void TrayIcon::set_unread(std::uint32_t count) {
  tooltip_ = unread_tooltip(count);
  if (created_) tray_.set_tooltip(tooltip_);
}

void TrayIcon::add_restart_item() {
  // The menu is resent only when the item was newly added, so a repeated call sends nothing to the
  // tray.
  if (menu_.add_restart_item() && created_) tray_.set_menu(menu_.items());
}

void TrayIcon::rename_restart_item(std::string_view text) {
  menu_.set_restart_text(text);
  if (created_) tray_.set_menu(menu_.items());
}

void register_tray_commands(CommandTable& commands, TrayIcon& icon, platform::MainThread& main_thread) {
  commands.add("set_unread", Payload::kNamed,
               [&icon, &main_thread](const Invocation&, const Args& args, Respond respond) {
                 const auto count = args.u32("count");
                 main_thread.post([&icon, count] { icon.set_unread(count); });
                 respond(Json(nullptr));
               });
}

}  // namespace tovel::tray
