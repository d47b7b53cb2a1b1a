/*
 * Finds, downloads, verifies and holds an update, then decides when the process may quit to
 * install it. look_up fetches and parses the manifest and picks this target's build. check
 * downloads and verifies the installer into pending_. request_restart and set_in_call turn that
 * into a quit. Checks serialise on check_mutex_, which is held across the network, while mutex_
 * guards the shared state only briefly and is released before any UI call.
 */
#include "updates/updates.hpp"

#include <iostream>

#include "lib/base64.hpp"
#include "updates/semver.hpp"
#include "updates/texts.hpp"

namespace tovel::updates {

namespace {

using std::chrono::seconds;

// A tick gap above 900 seconds, three times the loop's 300-second tick, is read as the machine
// having slept, so the next check uses the 1800-second interval instead of 14400.
constexpr seconds kSleepGap{900};
constexpr seconds kShortInterval{1800};
constexpr seconds kLongInterval{14400};

void log(const std::string& text) { std::cerr << "Tovel update check: " << text << "\n"; }

}  // namespace

Updates::Updates(UpdateSettings settings, Transport& transport, Clock& clock, UpdateUi& ui)
    : settings_(std::move(settings)), transport_(transport), clock_(clock), ui_(ui) {}

// Every failure is logged and collapses to Failed. A version that is not newer, or one without a
// build for this target, is NoUpdate.
Updates::Lookup Updates::look_up() {
  if (settings_.endpoint.empty()) {
    log("this build has no update endpoint");
    return Failed{};
  }
  auto body = transport_.get(settings_.endpoint, settings_.max_manifest_bytes);
  if (auto* error = std::get_if<std::string>(&body)) {
    log(*error);
    return Failed{};
  }
  const auto& bytes = std::get<std::vector<std::uint8_t>>(body);
  auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    log(*error);
    return Failed{};
  }
  auto& manifest = std::get<ReleaseManifest>(parsed);
  // When either text fails to parse, any difference counts as newer: a manifest "nightly" against
  // a running "1.2.0" goes on to the platform lookup.
  if (!is_newer(manifest.version, settings_.version)) return NoUpdate{};
  auto it = manifest.platforms.find(settings_.target);
  if (it == manifest.platforms.end()) {
    // A release without a build for this system is no update for it.
    log("version " + manifest.version + " has no build for " + settings_.target);
    return NoUpdate{};
  }
  // The release is copied out before manifest is moved, because it still refers into
  // manifest.platforms.
  PlatformRelease release = it->second;
  return Found{std::move(manifest), std::move(release)};
}

// The clock is read before taking the lock, so mutex_ covers only the two writes that tick_due
// reads.
void Updates::record(bool failed) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  last_check_ = now;
  last_check_failed_ = failed;
}

void Updates::message(const std::string& text) {
  ui_.ask({std::string(texts::kCheckTitle), text, std::string(texts::kOk), ""}, [](bool) {});
}

void Updates::offer_download_page(const std::string& text) {
  ui_.ask({std::string(texts::kCheckTitle), text, std::string(texts::kOpenDownloadPage),
           std::string(texts::kClose)},
          [this](bool open) {
            if (open) ui_.open_download_page();
          });
}

void Updates::check_package(Mode mode) {
  // A copy from a Linux package is updated by the system's package manager or by hand; it only
  // tells the user, when asked, whether there is something new.
  if (mode == Mode::kBackground) return;
  std::lock_guard serial(check_mutex_);
  auto result = look_up();
  if (std::holds_alternative<Failed>(result)) {
    message(std::string(texts::kCheckFailed));
  } else if (auto* found = std::get_if<Found>(&result)) {
    offer_download_page(texts::package_available(found->manifest.version));
  } else {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // Only the first package "latest" answer in a process carries the long notice with the
      // download link; later ones get the short message.
      first = !long_notice_shown_;
      long_notice_shown_ = true;
    }
    if (first) {
      offer_download_page(texts::package_latest(settings_.version));
    } else {
      message(texts::latest(settings_.version));
    }
  }
}

void Updates::check(Mode mode) {
  if (settings_.linux_package) {
    check_package(mode);
    return;
  }
  // The lock is deferred so the mode can choose: a background check gives up when another check
  // holds the mutex, while an interactive one waits its turn.
  std::unique_lock serial(check_mutex_, std::defer_lock);
  if (mode == Mode::kBackground) {
    if (!serial.try_lock()) return;
  } else {
    serial.lock();
  }
  const bool interactive = mode == Mode::kInteractive;

  auto result = look_up();
  if (std::holds_alternative<Failed>(result)) {
    record(true);
    if (interactive) message(std::string(texts::kCheckFailed));
    return;
  }
  if (std::holds_alternative<NoUpdate>(result)) {
    record(false);
    if (interactive) message(texts::latest(settings_.version));
    return;
  }
  auto& found = std::get<Found>(result);
  const std::string version = found.manifest.version;

  std::optional<std::string> held;
  {
    std::lock_guard lock(mutex_);
    // A verified pending installer for the same or a newer version is reused. With 1.4.0 pending,
    // a manifest 1.4.0 skips the download, while 1.5.0 downloads again.
    if (pending_ && ready_ && !is_newer(version, pending_->version)) held = pending_->version;
  }
  if (!held) {
    // A key that does not decode to exactly 32 bytes, the Ed25519 public key size, stops the check
    // before any download.
    if (decode_base64_exact(settings_.public_key, 32) == std::nullopt) {
      // Nothing this copy downloads could be trusted, so it downloads nothing.
      log("this build has no key to verify updates with");
      // This is recorded as a completed check, so tick_due keeps the long interval rather than
      // retrying every 30 minutes.
      record(false);
      if (interactive) offer_download_page(texts::cannot_verify(version));
      return;
    }
    auto download = transport_.get(found.release.url, settings_.max_installer_bytes);
    if (auto* error = std::get_if<std::string>(&download)) {
      log(*error);
      record(true);
      if (interactive) message(std::string(texts::kCheckFailed));
      return;
    }
    auto& installer = std::get<std::vector<std::uint8_t>>(download);
    if (verify_installer(settings_.public_key, found.release.signature, settings_.target, version,
                         installer) != Verdict::kValid) {
      log("the installer of version " + version + " does not match its signature");
      record(true);
      if (interactive) message(texts::verification_failed(version));
      return;
    }
    std::lock_guard lock(mutex_);
    // A newer verified download replaces the older pending one. The installer bytes are moved in,
    // not copied.
    pending_ = PendingUpdate{version, std::move(installer), found.release.signature, found.manifest};
    ready_ = true;
    held = version;
  }

  bool add_items = false;
  bool post_notification = false;
  {
    std::lock_guard lock(mutex_);
    // The tray items are added once per process, however many checks find an update.
    add_items = !restart_items_;
    restart_items_ = true;
    // Background checks notify once per version, so pending 1.4.0 is not announced again every 4
    // hours. Interactive checks show the dialog instead.
    if (!interactive && last_notified_ != *held) {
      last_notified_ = *held;
      post_notification = true;
    }
  }
  if (add_items) ui_.add_restart_items();
  if (post_notification) ui_.notify(std::string(texts::kReadyTitle), texts::ready_notification(*held));
  if (interactive) {
    ui_.ask({std::string(texts::kReadyTitle), texts::ready_dialog(*held), std::string(texts::kRestartNow),
             std::string(texts::kLater)},
            [this](bool restart) {
              if (restart) request_restart();
            });
  }
  record(false);
}

// Does nothing without a verified pending update. During a call it only marks the restart and
// renames the tray items, otherwise it sets install at exit and quits.
void Updates::request_restart() {
  enum class Step { kNothing, kDefer, kRestart } step = Step::kNothing;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || !ready_) return;
    if (in_call_) {
      // A restart never cuts a call short: it waits for set_in_call(false).
      restart_after_call_ = true;
      step = Step::kDefer;
    } else {
      install_on_exit_ = true;
      step = Step::kRestart;
    }
  }
  if (step == Step::kDefer) {
    ui_.rename_restart_items(texts::kRestartAfterCall);
  } else if (step == Step::kRestart) {
    ui_.quit();
  }
}

void Updates::set_in_call(bool in_call) {
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    in_call_ = in_call;
    // Ending a call completes a deferred restart only while an update is still pending.
    if (!in_call && restart_after_call_ && pending_ && ready_) {
      restart_after_call_ = false;
      install_on_exit_ = true;
      restart = true;
    }
  }
  if (restart) ui_.quit();
}

bool Updates::in_call() const {
  std::lock_guard lock(mutex_);
  return in_call_;
}

bool Updates::tick_due() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // The first tick has no earlier one, so its gap is zero and never counts as sleep.
  const auto gap = last_tick_ ? now - *last_tick_ : WallTime::duration::zero();
  last_tick_ = now;
  if (!last_check_ || now < *last_check_) return true;
  // For example, a successful check 40 minutes ago is due only if the last tick gap exceeded 900
  // seconds or that check failed; one 5 hours ago is always due.
  const auto required = (gap > kSleepGap || last_check_failed_) ? kShortInterval : kLongInterval;
  return now - *last_check_ >= required;
}

Updates::ExitWork Updates::take_for_exit() {
  std::lock_guard lock(mutex_);
  ExitWork work;
  if (pending_ && ready_) work.pending = std::move(pending_);
  // A moved-from optional stays engaged, so reset is what leaves the state without a pending
  // update for a second call.
  pending_.reset();
  ready_ = false;
  work.restart = install_on_exit_;
  return work;
}

Verdict Updates::verify(const PendingUpdate& update) const {
  return verify_installer(settings_.public_key, update.signature, settings_.target, update.version,
                          update.installer);
}

Updates::Snapshot Updates::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  if (pending_) s.pending_version = pending_->version;
  s.ready = ready_;
  s.in_call = in_call_;
  s.restart_after_call = restart_after_call_;
  s.install_on_exit = install_on_exit_;
  s.restart_items = restart_items_;
  s.last_notified = last_notified_;
  s.last_check = last_check_;
  s.last_check_failed = last_check_failed_;
  s.last_tick = last_tick_;
  s.long_notice_shown = long_notice_shown_;
  return s;
}

}  // namespace tovel::updates
