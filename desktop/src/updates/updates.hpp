#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"
#include "updates/clock.hpp"
#include "updates/manifest.hpp"
#include "updates/transport.hpp"

namespace tovel::updates {

// What the update check shows and changes outside itself. Every call may come from a worker
// thread; the implementation moves tray, dialog and notification work to the main thread.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // Adds the "Restart to Update" item to the tray menu (called once per process).
  virtual void add_restart_items() = 0;
  virtual void rename_restart_items(std::string_view text) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void ask(const platform::DialogRequest& request, std::function<void(bool primary)> answer) = 0;
  virtual void open_download_page() = 0;
  // Ends the process the orderly way; the pending update is installed at exit.
  virtual void quit() = 0;
};

struct UpdateSettings {
  std::string version;  // the running version
  std::string endpoint;
  std::string target;      // the manifest's platform key for this build
  std::string public_key;  // Ed25519, unpadded Base64; empty: this copy never installs anything
  bool linux_package = false;
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_installer_bytes = 512u << 20;
};

struct PendingUpdate {
  std::string version;
  Bytes installer;
  std::string signature;
  ReleaseManifest release;
};

// The update checker's state behind one lock, and the checks, restarts and the call flag that
// work on it. The lock is held only to read and write the state, never across the network.
class Updates {
 public:
  enum class Mode { kBackground, kInteractive };

  Updates(UpdateSettings settings, Transport& transport, Clock& clock, UpdateUi& ui);

  const UpdateSettings& settings() const { return settings_; }

  // One check, run to its end on the calling thread (a worker, never the main thread). A
  // background check does nothing while another check runs; an interactive one waits for it.
  void check(Mode mode);
  // The tray item, the ready dialog's "Restart now", or the end of a call.
  void request_restart();
  void set_in_call(bool in_call);
  bool in_call() const;

  // The background loop woke: records the tick and says whether a check is due (steps 4 to 7 of
  // the loop: every 4 hours, every 30 minutes after a failure or after the machine slept, and at
  // once when no check has finished yet or the clock went back before the last check).
  bool tick_due();

  // At exit: takes the pending update out of the state, and whether the exit is an update restart.
  struct ExitWork {
    std::optional<PendingUpdate> pending;
    bool restart = false;
  };
  ExitWork take_for_exit();
  // Checks a pending update once more against the compiled-in key.
  Verdict verify(const PendingUpdate& update) const;

  // A copy of the state for tests and diagnostics.
  struct Snapshot {
    std::optional<std::string> pending_version;
    bool ready = false;
    bool in_call = false;
    bool restart_after_call = false;
    bool install_on_exit = false;
    bool restart_items = false;
    std::optional<std::string> last_notified;
    std::optional<WallTime> last_check;
    bool last_check_failed = false;
    std::optional<WallTime> last_tick;
    bool long_notice_shown = false;
  };
  Snapshot snapshot() const;

 private:
  struct Found {
    ReleaseManifest manifest;
    PlatformRelease release;
  };
  struct NoUpdate {};
  struct Failed {};
  using Lookup = std::variant<Found, NoUpdate, Failed>;

  Lookup look_up();
  void check_package(Mode mode);
  void record(bool failed);
  void message(const std::string& text);
  void offer_download_page(const std::string& text);

  UpdateSettings settings_;
  Transport& transport_;
  Clock& clock_;
  UpdateUi& ui_;

  // Serialises checks; held across the network on purpose, as it guards no state.
  std::mutex check_mutex_;

  mutable std::mutex mutex_;  // the Updates lock
  std::optional<PendingUpdate> pending_;
  bool ready_ = false;
  bool in_call_ = false;
  bool restart_after_call_ = false;
  bool install_on_exit_ = false;
  bool restart_items_ = false;
  std::optional<std::string> last_notified_;
  std::optional<WallTime> last_check_;
  bool last_check_failed_ = false;
  std::optional<WallTime> last_tick_;
  bool long_notice_shown_ = false;
};

}  // namespace tovel::updates
