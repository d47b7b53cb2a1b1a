#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tray.hpp"

namespace tovel::gtk {

// The tray icon as a StatusNotifierItem through libayatana-appindicator, with its menu exported
// over D-Bus. The tooltip is the item's title, which tray hosts show on hover. appindicator itself
// answers no primary click, so a left click (the host's Activate call) is taken off the bus here
// and shows the window, as on other systems.
class GtkTray final : public platform::Tray {
 public:
  explicit GtkTray(std::filesystem::path icon_folder);
  ~GtkTray() override;

  void create(const std::vector<platform::MenuItem>& items, const std::string& tooltip, Activated on_item,
              Clicked on_click) override;
  void set_tooltip(const std::string& text) override;
  void set_menu(const std::vector<platform::MenuItem>& items) override;

  // The XEmbed icon appindicator falls back to without a StatusNotifier host; null when gone.
  void attach_fallback(GtkStatusIcon* icon);

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer context);
  static void on_item_activate(GtkMenuItem* item, gpointer self);

  std::filesystem::path icon_folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* fallback_ = nullptr;
  std::string tooltip_;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  Activated on_item_;
  Clicked on_click_;
  // Read on the main thread by clicks the bus thread passed on: cleared when the tray goes away.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovel::gtk
