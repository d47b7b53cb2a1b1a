#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/bridge.hpp"
#include "platform/dialogs.hpp"
#include "platform/login_item.hpp"
#include "platform/platform.hpp"
#include "platform/share_sheet.hpp"
#include "platform/tray.hpp"
#include "login_start/login_start.hpp"
#include "ringing/ringing.hpp"
#include "share/share.hpp"
#include "tray/tray_icon.hpp"
#include "updates/update_loop.hpp"
#include "updates/updates.hpp"

namespace tovel {

// The system services the desktop life of the host needs. Each system provides its own.
struct LifePlatform {
  platform::MainWindow& window;
  platform::MainThread& main_thread;
  platform::Tray& tray;
  platform::Notifier& notifier;
  platform::Attention& attention;
  platform::LoginItem& login_item;
  platform::ShareSheet& share_sheet;
  platform::Dialogs& dialogs;
  platform::Opener& opener;
  platform::ProcessControl& process;
};

struct LifeSettings {
  std::filesystem::path data_folder;  // holds the login-start marker
  updates::UpdateSettings updates;
  std::string version;        // shown in the about box
  std::string website;        // linked from the about box
  std::string download_page;  // opened by "Open Download Page"
  // The program an update replaces at exit (a copy that is not from a Linux package).
  std::filesystem::path executable;
  // Writes the new program over the old one; empty on success, else the reason.
  std::function<std::optional<std::string>(const std::filesystem::path&, const updates::Bytes&)> install;
};

// Living on the desktop: the tray icon (tray/), ringing (ringing/), login start (login_start/),
// the share sheet (share/) and the update check with the call flag (updates/). Each part owns its
// state and its commands; this class puts them together, routes the tray menu to them and shows
// the update check's questions. The system's backend feeds it tray events and runs its start and
// its exit.
class DesktopLife final : private updates::UpdateUi {
 public:
  DesktopLife(LifePlatform platform, LifeSettings settings, updates::Transport& transport,
              updates::Clock& clock);
  ~DesktopLife() override;
  DesktopLife(const DesktopLife&) = delete;
  DesktopLife& operator=(const DesktopLife&) = delete;

  // set_unread, set_in_call, ring, stop_ring, shell_notify, autostart_get, autostart_set and share.
  void register_commands(CommandTable& commands);

  // Start-up, on the main thread: builds the tray, starts the background update check (not for a
  // copy from a Linux package, nor for a build without an update endpoint) and applies the
  // default login start once.
  void start();

  // Tray events, on the main thread.
  void menu_item_chosen(const std::string& id);
  void tray_clicked();

  // At exit, after the event loop stopped: ends the update threads and installs a pending update
  // after checking it once more. Returns the program to start again when the exit was an update
  // restart and the new program is in place.
  std::optional<std::filesystem::path> finish();

  updates::Updates& updates() { return updates_; }
  const tray::TrayMenu& menu() const { return tray_.menu(); }
  const std::string& tooltip() const { return tray_.tooltip(); }

 private:
  // updates::UpdateUi: every call moves to the main thread.
  void add_restart_items() override;
  void rename_restart_items(std::string_view text) override;
  void notify(const std::string& title, const std::string& body) override;
  void ask(const platform::DialogRequest& request, std::function<void(bool)> answer) override;
  void open_download_page() override;
  void quit() override;

  LifePlatform platform_;
  LifeSettings settings_;
  updates::Updates updates_;
  updates::UpdateRunner runner_;
  login_start::LoginStart login_start_;
  share::ShareService share_;
  ringing::Ringing ringing_;
  tray::TrayIcon tray_;  // main thread only
  bool finished_ = false;
};

// Registers the commands of the desktop life. Without a backend (a host with no tray, as in
// tests of other parts) every one of them fails plainly.
void register_life_commands(CommandTable& commands, DesktopLife* life);

}  // namespace tovel
