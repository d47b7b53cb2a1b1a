/*
 * Puts the desktop parts together and routes tray menu ids to window, about box, update and quit
 * actions. finish installs a still-valid pending update at exit. The UpdateUi overrides post their
 * work to the main thread, except quit. Without a DesktopLife, register_life_commands registers
 * failing commands under the same names.
 */
#include "life/desktop_life.hpp"

#include <iostream>

#include "lib/app_identity.hpp"
#include "updates/call_flag.hpp"

namespace tovel {

namespace {

// These names must match what register_commands registers, or a host without a backend would leave
// some commands unanswered.
constexpr const char* kLifeCommands[] = {"set_unread", "set_in_call", "ring",  "stop_ring", "shell_notify",
                                         "autostart_get", "autostart_set", "share"};

}  // namespace

// Initialisation follows declaration order: updates_ reads settings_.updates and gets this object
// as its UpdateUi, and runner_ takes updates_. Both rely on being declared after what they use.
DesktopLife::DesktopLife(LifePlatform platform, LifeSettings settings, updates::Transport& transport,
                         updates::Clock& clock)
    : platform_(platform),
      settings_(std::move(settings)),
      updates_(settings_.updates, transport, clock, *this),
      runner_(updates_, clock, transport),
      login_start_(platform.login_item, settings_.data_folder),
      share_(platform.share_sheet),
      ringing_(platform.window, platform.attention, platform.notifier),
      tray_(platform.tray) {}

// Ends the update runner's work before the members it uses are destroyed.
DesktopLife::~DesktopLife() { runner_.stop(); }

void DesktopLife::register_commands(CommandTable& commands) {
  tray::register_tray_commands(commands, tray_, platform_.main_thread);
  updates::register_call_flag_command(commands, updates_);
  ringing::register_ringing_commands(commands, ringing_, platform_.main_thread);
  login_start::register_login_start_commands(commands, login_start_);
  share::register_share_command(commands, share_, platform_.main_thread);
}

void DesktopLife::start() {
  tray_.create([this](const std::string& id) { menu_item_chosen(id); }, [this] { tray_clicked(); });
  if (!settings_.updates.linux_package && !settings_.updates.endpoint.empty()) runner_.start_loop();
  // kAlreadyApplied and kApplied pass silently.
  if (login_start_.apply_default_once() == login_start::LoginStart::Default::kFailed) {
    std::cerr << "Tovel could not switch on login start; it will try again at the next start.\n";
  }
}

void DesktopLife::menu_item_chosen(const std::string& id) {
  if (id == tray::kOpenId) {
    platform_.window.show();
  } else if (id == tray::kAboutId) {
    platform_.dialogs.about({std::string(identity::kProductName), settings_.version,
                             std::string(tray::kAboutComment), settings_.website});
  } else if (id == tray::kUpdatesId) {
    runner_.check_interactively();
  } else if (id == tray::kRestartUpdateId) {
    updates_.request_restart();
  } else if (id == tray::kQuitId) {
    platform_.process.quit();
  }
}

void DesktopLife::tray_clicked() { platform_.window.show(); }

std::optional<std::filesystem::path> DesktopLife::finish() {
  // A second call returns nothing, without stopping or installing again.
  if (finished_) return std::nullopt;
  finished_ = true;
  runner_.stop();
  // Hands over any pending update and whether a restart was asked for.
  auto work = updates_.take_for_exit();
  if (!work.pending) return std::nullopt;
  // The bytes have been in memory since the download; they are installed only if they still
  // match the signature.
  if (updates_.verify(*work.pending) != updates::Verdict::kValid) {
    std::cerr << "Tovel did not install version " << work.pending->version
              << " because it no longer matches its signature.\n";
    return std::nullopt;
  }
  // Without an installer or a known executable path, the verified update is left uninstalled.
  if (!settings_.install || settings_.executable.empty()) return std::nullopt;
  if (auto error = settings_.install(settings_.executable, work.pending->installer)) {
    std::cerr << "Tovel could not install version " << work.pending->version << ": " << *error << "\n";
    return std::nullopt;
  }
  // The new program is in place, but it is only returned for restarting when the exit was an
  // update restart.
  if (!work.restart) return std::nullopt;
  return settings_.executable;
}

void DesktopLife::add_restart_items() {
  // Tray changes run on the main thread, where tray_ lives.
  platform_.main_thread.post([this] { tray_.add_restart_item(); });
}

void DesktopLife::rename_restart_items(std::string_view text) {
  // The text is copied, because the view may not outlive the posted task.
  platform_.main_thread.post([this, text = std::string(text)] { tray_.rename_restart_item(text); });
}

void DesktopLife::notify(const std::string& title, const std::string& body) {
  platform_.main_thread.post([this, title, body] { platform_.notifier.notify(title, body, false); });
}

void DesktopLife::ask(const platform::DialogRequest& request, std::function<void(bool)> answer) {
  platform_.main_thread.post(
      [this, request, answer = std::move(answer)] { platform_.dialogs.ask(request, answer); });
}

void DesktopLife::open_download_page() {
  // When no download page is configured, nothing is posted.
  if (settings_.download_page.empty()) return;
  platform_.main_thread.post([this] { platform_.opener.open(settings_.download_page); });
}

// The only UpdateUi call that is not posted to the main thread.
void DesktopLife::quit() { platform_.process.quit(); }

void register_life_commands(CommandTable& commands, DesktopLife* life) {
  if (life != nullptr) {
    life->register_commands(commands);
    return;
  }
  // Each command answers with a failure naming itself, for example "This version of Tovel cannot
  // run share yet."
  for (const char* name : kLifeCommands) {
    commands.add(name, Payload::kNamed, [name = std::string(name)](const Invocation&, const Args&, Respond respond) {
      respond(failure("This version of Tovel cannot run " + name + " yet."));
    });
  }
}

}  // namespace tovel
