/*
 * Builds the application window around the given web view, restores its saved geometry, and keeps
 * that geometry in the state file as the window moves, resizes or changes state. Configure and
 * window-state events both go through geometry_changed, which records the normal-window size and
 * position and arms a single 300 ms timer. on_save_timer writes the file when that timer fires,
 * and flush_geometry forces the write early, as the destructor does. Closing the window only hides
 * it.
 */
#include "platform/gtk/gtk_window.hpp"

#include <string>

#include "lib/app_identity.hpp"

namespace tovel::gtk {

namespace id = identity;

GtkMainWindow::GtkMainWindow(GtkApplication* app, WebKitWebView* view,
                             std::filesystem::path state_file)
    : window_(GTK_WINDOW(gtk_application_window_new(app))),
      view_(view),
      state_file_(std::move(state_file)) {
  gtk_window_set_title(window_, std::string(id::kWindowTitle).c_str());
  gtk_window_set_icon_name(window_, std::string(id::kAppId).c_str());
  GdkGeometry hints{};
  hints.min_width = id::kMinWidth;
  hints.min_height = id::kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  geometry_.width = id::kInitialWidth;
  geometry_.height = id::kInitialHeight;
  // A saved geometry replaces the initial size as a whole, so the initial size is kept only when
  // the state file gives nothing for this window's label.
  if (auto saved = state_file_.load(std::string(id::kMainWindowLabel), id::kMinWidth,
                                    id::kMinHeight)) {
    geometry_ = *saved;
  }
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  // The position is applied only when both coordinates were saved; otherwise the window manager
  // places the window.
  if (geometry_.x && geometry_.y) gtk_window_move(window_, *geometry_.x, *geometry_.y);
  gtk_window_set_decorated(window_, geometry_.decorated);
  // Maximised and full-screen are applied after the default size, so leaving either state returns
  // the window to the saved normal size.
  if (geometry_.maximized) gtk_window_maximize(window_);
  if (geometry_.fullscreen) gtk_window_fullscreen(window_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // The theme preference at start-up is kept because set_theme overwrites this same global
  // setting, and kSystem has to go back to it.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  initial_prefer_dark_ = dark;

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

GtkMainWindow::~GtkMainWindow() {
  flush_geometry();
  // flush_geometry has already removed any armed timer, and disconnecting every handler with this
  // object as data stops later events from reaching a destroyed object.
  g_signal_handlers_disconnect_by_data(window_, this);
}

void GtkMainWindow::show() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void GtkMainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void GtkMainWindow::set_theme(platform::Theme theme) {
  // kSystem gives the start-up value, kDark gives TRUE, and any other theme gives FALSE.
  const gboolean dark = theme == platform::Theme::kSystem ? initial_prefer_dark_
                                                          : theme == platform::Theme::kDark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

bool GtkMainWindow::set_background(std::string_view css_colour) {
  GdkRGBA rgba;
  // When gdk_rgba_parse cannot read the colour, the view's background is left unchanged and false
  // is returned.
  if (!gdk_rgba_parse(&rgba, std::string(css_colour).c_str())) return false;
  webkit_web_view_set_background_color(view_, &rgba);
  return true;
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing hides: the process stays in the tray and the page keeps running. Quitting is done
  // from the tray menu.
  static_cast<GtkMainWindow*>(self)->hide();
  // Returning TRUE stops GTK's default handler, which would destroy the window.
  return TRUE;
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<GtkMainWindow*>(self)->geometry_changed();
  // FALSE lets the event go on to the other handlers.
  return FALSE;
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  // Both flags are read from the new state, so leaving maximised or full-screen clears the field
  // again.
  w->geometry_.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->geometry_.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w->geometry_changed();
  return FALSE;
}

void GtkMainWindow::geometry_changed() {
  // The restored size is the size of the normal window, so a maximised or full-screen window
  // keeps the size it had before.
  if (!geometry_.maximized && !geometry_.fullscreen && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    geometry_.width = w;
    geometry_.height = h;
    geometry_.x = x;
    geometry_.y = y;
  }
  // Decoration is recorded in every state, including while maximised or full-screen.
  geometry_.decorated = gtk_window_get_decorated(window_);
  // Only one timer is armed at a time. For example, ten configure events during a drag lead to a
  // single write 300 ms after the first of them, and that write holds the latest geometry.
  if (save_timer_ == 0) save_timer_ = g_timeout_add(300, on_save_timer, this);
}

gboolean GtkMainWindow::on_save_timer(gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  // The id is cleared before saving so the next change arms a new timer; G_SOURCE_REMOVE ends this
  // one.
  w->save_timer_ = 0;
  w->state_file_.save(std::string(id::kMainWindowLabel), w->geometry_);
  return G_SOURCE_REMOVE;
}

void GtkMainWindow::flush_geometry() {
  // When no timer is armed, nothing is pending and nothing is written.
  if (save_timer_ == 0) return;
  // The source is removed before the direct call, so the geometry is written once instead of again
  // when the timer would have fired.
  g_source_remove(save_timer_);
  on_save_timer(this);
}

}  // namespace tovel::gtk
