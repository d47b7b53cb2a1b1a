#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "lib/window_state.hpp"
#include "platform/platform.hpp"

namespace tovel::gtk {

// The main window with its web view. It saves its geometry as it changes and hides instead of
// closing, so the page (calls, downloads, the socket) lives on.
class GtkMainWindow final : public platform::MainWindow {
 public:
  GtkMainWindow(GtkApplication* app, WebKitWebView* view, std::filesystem::path state_file);
  ~GtkMainWindow() override;

  void show() override;
  void hide() override;
  void set_theme(platform::Theme theme) override;
  bool set_background(std::string_view css_colour) override;

  GtkWindow* window() const { return window_; }
  // Writes a pending geometry change now (at exit).
  void flush_geometry();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_save_timer(gpointer self);
  void geometry_changed();

  GtkWindow* window_;
  WebKitWebView* view_;
  WindowStateFile state_file_;
  WindowGeometry geometry_;
  guint save_timer_ = 0;
  bool initial_prefer_dark_ = false;
};

}  // namespace tovel::gtk
