#include "platform/gtk/gtk_tray.hpp"

#include <cstring>
#include <functional>
#include <iostream>

#include "lib/app_identity.hpp"

namespace tovel::gtk {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kIdKey = "tovel-item-id";

// What the bus thread's filter needs. GLib may still run a filter after it was removed, so this
// is never freed: one small allocation for the life of the process.
struct FilterContext {
  std::function<void()> click;  // runs on the main thread
};

gboolean run_click(gpointer data) {
  auto* click = static_cast<std::function<void()>*>(data);
  (*click)();
  return G_SOURCE_REMOVE;
}

constexpr const char* kTrayKey = "tovel-tray";

// appindicator's own fallback for desktops without a StatusNotifier host (an XEmbed tray) shows
// only the menu and titles the icon's window with the tooltip. This subclass makes that icon
// behave like the StatusNotifier one instead: a left click shows the window, the context click
// opens the menu, and the unread count is the hover text.
struct TovelIndicator {
  AppIndicator parent;
};
struct TovelIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GType tovel_indicator_get_type();
G_DEFINE_TYPE(TovelIndicator, tovel_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const char* path = app_indicator_get_icon_theme_path(indicator)) {
    const auto file = std::filesystem::path(path) / "hicolor" / "scalable" / "apps" /
                      (std::string(identity::kAppId) + ".svg");
    if (std::filesystem::exists(file)) gtk_status_icon_set_from_file(icon, file.c_str());
  }
  if (gtk_status_icon_get_storage_type(icon) == GTK_IMAGE_EMPTY) {
    gtk_status_icon_set_from_icon_name(icon, std::string(identity::kAppId).c_str());
  }
  if (auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey))) {
    tray->attach_fallback(icon);
  }
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey))) {
    tray->attach_fallback(nullptr);
  }
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void tovel_indicator_class_init(TovelIndicatorClass* klass) {
  klass->parent_class.fallback = indicator_fallback;
  klass->parent_class.unfallback = indicator_unfallback;
}

void tovel_indicator_init(TovelIndicator*) {}

}  // namespace

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void GtkTray::attach_fallback(GtkStatusIcon* icon) {
  fallback_ = icon;
  if (icon == nullptr) return;
  gtk_status_icon_set_tooltip_text(icon, tooltip_.c_str());
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     auto* tray = static_cast<GtkTray*>(self);
                     if (tray->on_click_) tray->on_click_();
                   }),
                   this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto* tray = static_cast<GtkTray*>(self);
                     if (tray->menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), nullptr);
                   }),
                   this);
}
G_GNUC_END_IGNORE_DEPRECATIONS

GtkTray::GtkTray(std::filesystem::path icon_folder) : icon_folder_(std::move(icon_folder)) {}

GtkTray::~GtkTray() {
  *alive_ = false;
  if (bus_ != nullptr) {
    if (filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  if (indicator_ != nullptr) {
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
}

void GtkTray::create(const std::vector<platform::MenuItem>& items, const std::string& tooltip, Activated on_item,
                     Clicked on_click) {
  if (indicator_ != nullptr) return;
  on_item_ = std::move(on_item);
  on_click_ = std::move(on_click);
  const std::string id(identity::kAppId);
  indicator_ = APP_INDICATOR(g_object_new(tovel_indicator_get_type(), "id", id.c_str(), "category", "Communications",
                                          "icon-name", id.c_str(), "icon-theme-path",
                                          icon_folder_.empty() ? nullptr : icon_folder_.c_str(), nullptr));
  g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
  set_menu(items);
  set_tooltip(tooltip);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  // appindicator shares the process's session bus connection; the filter sees the host's
  // Activate call before appindicator would refuse it.
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ != nullptr) {
    auto* context = new FilterContext{[tray = this, alive = alive_] {
      if (*alive && tray->on_click_) tray->on_click_();
    }};
    filter_ = g_dbus_connection_add_filter(bus_, filter, context, nullptr);
  } else {
    std::cerr << "Tovel's tray icon cannot answer clicks: " << (error ? error->message : "no session bus") << "\n";
    if (error) g_error_free(error);
  }
}

void GtkTray::set_tooltip(const std::string& text) {
  tooltip_ = text;
  if (indicator_ == nullptr) return;
  app_indicator_set_title(indicator_, text.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_ != nullptr) gtk_status_icon_set_tooltip_text(fallback_, text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::set_menu(const std::vector<platform::MenuItem>& items) {
  if (indicator_ == nullptr) return;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = item.kind == platform::MenuItemKind::kSeparator
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.kind != platform::MenuItemKind::kSeparator) {
      g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // The "Open Tovel" item doubles as the middle-click action some tray hosts offer.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  if (children != nullptr) app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
  g_list_free(children);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The indicator holds its own reference; the old menu goes with it.
  menu_ = menu;
}

void GtkTray::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id != nullptr && tray->on_item_) tray->on_item_(id);
}

GDBusMessage* GtkTray::filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
  // Runs on the bus's own thread: only recognise the call here, and act on the main thread.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (interface == nullptr || member == nullptr || std::strcmp(interface, kItemInterface) != 0 ||
      std::strcmp(member, "Activate") != 0) {
    return message;
  }
  auto* context = static_cast<FilterContext*>(data);
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  g_main_context_invoke(nullptr, run_click, &context->click);
  return nullptr;
}

}  // namespace tovel::gtk
