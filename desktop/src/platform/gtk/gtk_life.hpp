#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lib/assets.hpp"
#include "platform/platform.hpp"
#include "life/desktop_life.hpp"

namespace tovel::gtk {

// The Linux pieces of the desktop life (tray through libayatana-appindicator, notifications
// through libnotify, the urgency hint, GTK dialogs, XDG login start) and the DesktopLife they
// serve. Created on the main thread before the host, started once the window exists, finished
// after the event loop has ended.
class GtkLife {
 public:
  GtkLife(GtkApplication* application, platform::MainWindow& window, std::function<GtkWindow*()> gtk_window,
          platform::Opener& opener, std::filesystem::path data_folder);
  ~GtkLife();
  GtkLife(const GtkLife&) = delete;
  GtkLife& operator=(const GtkLife&) = delete;

  DesktopLife& life();
  // Builds the tray (with the client's icon from the embedded assets), starts the update loop and
  // applies the default login start.
  void start(const AssetTable& assets);
  // Ends the update work and installs a pending update; the program to start again when the
  // exit was an update restart.
  std::optional<std::filesystem::path> finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Replaces this process with the given program, as an update restart does. Returns only when
// that failed.
void relaunch(const std::filesystem::path& program);

}  // namespace tovel::gtk
