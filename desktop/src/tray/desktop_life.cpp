/*
 * Ties the tray, the update checker, login start and sharing into the desktop program's life. The
 * constructor wires the update service to this object and the runner to the service; start creates
 * the tray, starts the update loop and applies the login-start default; register_commands exposes
 * the page commands; finish stops the runner and installs a verified pending update at exit. Tray,
 * dialog and notification work is posted to the main thread, and tray_created_ keeps tooltip and
 * menu changes from reaching the tray before create.
 */
#include "tray/desktop_life.hpp"

#include <iostream>

#include "lib/app_identity.hpp"

namespace tovel {

namespace {

// register_life_commands gives each of these names a failing handler when no DesktopLife exists,
// so these commands still answer.
constexpr const char* kLifeCommands[] = {"set_unread",    "set_in_call",   "ring",  "stop_ring", "shell_notify",
                                         "autostart_get", "autostart_set", "share"};

// Answers `share` exactly once: with the main thread's outcome, or, when the main thread drops
// the work without running it (the process is ending), with "The share menu closed.".
struct ShareReply {
  Respond respond;
  bool answered = false;
  explicit ShareReply(Respond r) : respond(std::move(r)) {}
  // Runs when the last shared_ptr goes, which happens without an answer when the posted task is
  // dropped unrun.
  ~ShareReply() {
    if (!answered) respond(failure(std::string(share::kShareMenuClosed)));
  }
  void answer(Outcome outcome) {
    answered = true;
    respond(std::move(outcome));
  }
};

}  // namespace

// runner_ is built from updates_, so updates_ must be declared, and thus constructed, before it.
DesktopLife::DesktopLife(LifePlatform platform, LifeSettings settings, updates::Transport& transport,
                         updates::Clock& clock)
    : platform_(platform),
      settings_(std::move(settings)),
      updates_(settings_.updates, transport, clock, *this),
      runner_(updates_, clock, transport),
      autostart_(platform.login_item, settings_.data_folder),
      share_(platform.share_sheet),
      tooltip_(tray::unread_tooltip(0)) {}

// The runner is stopped before the members it uses are destroyed.
DesktopLife::~DesktopLife() { runner_.stop(); }

void DesktopLife::register_commands(CommandTable& commands) {
  // Fire-and-forget commands answer at once; their work happens on the main thread.
  commands.add("set_unread", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    const auto count = args.u32("count");
    // Only the count is captured; the tooltip text is rebuilt on the main thread.
    platform_.main_thread.post([this, count] { set_unread(count); });
    respond(Json(nullptr));
  });
  commands.add("set_in_call", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    // Unlike the other commands, this one calls updates_ on the calling thread, not the main
    // thread.
    updates_.set_in_call(args.boolean("inCall"));
    respond(Json(nullptr));
  });
  commands.add("ring", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    auto title = args.text("title");
    auto body = args.text("body");
    platform_.main_thread.post([this, title = std::move(title), body = std::move(body)] {
      platform_.window.show();
      platform_.attention.request();
      platform_.notifier.notify(title, body);
    });
    respond(Json(nullptr));
  });
  commands.add("stop_ring", Payload::kNamed, [this](const Invocation&, const Args&, Respond respond) {
    // The notification already posted stays; only the window stops asking for attention.
    platform_.main_thread.post([this] { platform_.attention.withdraw(); });
    respond(Json(nullptr));
  });
  // A new message while the window is away: only the notification, without bringing the window
  // forward. The page cannot use its own Notification API for this: the web view never grants it
  // to the app's pages, and a notification it posted would lack the program's identity and the
  // click that shows the window.
  commands.add("shell_notify", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    auto title = args.text("title");
    auto body = args.text("body");
    platform_.main_thread.post(
        [this, title = std::move(title), body = std::move(body)] { platform_.notifier.notify(title, body); });
    respond(Json(nullptr));
  });
  commands.add("autostart_get", Payload::kNamed, [this](const Invocation&, const Args&, Respond respond) {
    respond(autostart_.get());
  });
  commands.add("autostart_set", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    respond(autostart_.set(args.boolean("on")));
  });
  commands.add("share", Payload::kNamed, [this](const Invocation&, const Args& args, Respond respond) {
    auto data = share::share_data_from(args);
    auto reply = std::make_shared<ShareReply>(std::move(respond));
    // reply is shared into the task, so if the main thread drops the task unrun, ShareReply's
    // destructor still answers.
    platform_.main_thread.post([this, data = std::move(data), reply] { reply->answer(share_.share(data)); });
  });
}

void DesktopLife::start() {
  // The tray gets the current tooltip_, so a set_unread that ran before start is already shown.
  platform_.tray.create(
      menu_.items(), tooltip_, [this](const std::string& id) { menu_item_chosen(id); },
      [this] { tray_clicked(); });
  tray_created_ = true;
  // The update loop starts only when the settings name an endpoint and linux_package is off.
  if (!settings_.updates.linux_package && !settings_.updates.endpoint.empty()) runner_.start_loop();
  // A failure is only logged; apply_default_once then writes no marker, so the next start retries.
  if (autostart_.apply_default_once() == tray::Autostart::Default::kFailed) {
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

void DesktopLife::set_unread(std::uint32_t count) {
  tooltip_ = tray::unread_tooltip(count);
  // Before start, the new tooltip is only stored; create picks it up.
  if (tray_created_) platform_.tray.set_tooltip(tooltip_);
}

std::optional<std::filesystem::path> DesktopLife::finish() {
  // finished_ makes repeat calls return nothing, so the update is installed at most once.
  if (finished_) return std::nullopt;
  finished_ = true;
  runner_.stop();
  auto work = updates_.take_for_exit();
  if (!work.pending) return std::nullopt;
  // The bytes have been in memory since the download; they are installed only if they still
  // match the signature.
  if (updates_.verify(*work.pending) != updates::Verdict::kValid) {
    std::cerr << "Tovel did not install version " << work.pending->version
              << " because it no longer matches its signature.\n";
    return std::nullopt;
  }
  // With no install function or no executable path, the pending update is dropped.
  if (!settings_.install || settings_.executable.empty()) return std::nullopt;
  if (auto error = settings_.install(settings_.executable, work.pending->installer)) {
    std::cerr << "Tovel could not install version " << work.pending->version << ": " << *error << "\n";
    return std::nullopt;
  }
  // The executable path is returned only when the update asked for a restart.
  if (!work.restart) return std::nullopt;
  return settings_.executable;
}

void DesktopLife::add_restart_items() {
  platform_.main_thread.post([this] {
    // The menu is resent only when add_restart_item reports a change, so a repeat call leaves the
    // tray's menu alone.
    if (menu_.add_restart_item() && tray_created_) platform_.tray.set_menu(menu_.items());
  });
}

void DesktopLife::rename_restart_items(std::string_view text) {
  platform_.main_thread.post([this, text = std::string(text)] {
    menu_.set_restart_text(text);
    if (tray_created_) platform_.tray.set_menu(menu_.items());
  });
}

void DesktopLife::notify(const std::string& title, const std::string& body) {
  // title and body are copied into the task, since the references may not live until it runs.
  platform_.main_thread.post([this, title, body] { platform_.notifier.notify(title, body); });
}

void DesktopLife::ask(const platform::DialogRequest& request, std::function<void(bool)> answer) {
  platform_.main_thread.post(
      [this, request, answer = std::move(answer)] { platform_.dialogs.ask(request, answer); });
}

void DesktopLife::open_download_page() {
  // An empty download page means nothing is posted or opened.
  if (settings_.download_page.empty()) return;
  platform_.main_thread.post([this] { platform_.opener.open(settings_.download_page); });
}

void DesktopLife::quit() { platform_.process.quit(); }

void register_life_commands(CommandTable& commands, DesktopLife* life) {
  // With a DesktopLife, the real handlers are installed; otherwise every name in kLifeCommands
  // gets a handler that fails with its name.
  if (life != nullptr) {
    life->register_commands(commands);
    return;
  }
  for (const char* name : kLifeCommands) {
    commands.add(name, Payload::kNamed, [name = std::string(name)](const Invocation&, const Args&, Respond respond) {
      respond(failure("This version of Tovel cannot run " + name + " yet."));
    });
  }
}

}  // namespace tovel
