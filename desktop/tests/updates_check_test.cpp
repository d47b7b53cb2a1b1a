/*
 * Tests the update checker and its background loop against a fake transport, a fake clock and a
 * recording UI. `publish` serves a signed manifest and its installer. Each test drives `check` in
 * interactive or background mode, then reads the dialogs, notifications, restart items and quits
 * the UI saw, along with the checker's `snapshot`. `run_update_loop` is driven on a clock that
 * only moves when the loop sleeps.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "life_fakes.hpp"
#include "updates/texts.hpp"
#include "updates/update_loop.hpp"
#include "updates/updates.hpp"

namespace tovel::updates {
namespace {

using Json = nlohmann::json;

constexpr const char* kEndpoint = "https://updates.test/desktop/latest.json";
constexpr const char* kTarget = "linux-x86_64";

// Records what the checker shows, synchronously.
struct RecordingUi final : UpdateUi {
  // Guards `notifications` and `dialogs`, which a test fills from other threads. The plain
  // counters are not locked.
  std::mutex mutex;
  int restart_items = 0;
  std::vector<std::string> renames;
  std::vector<std::pair<std::string, std::string>> notifications;
  struct Dialog {
    platform::DialogRequest request;
    // The answer callback is kept so a test can press a button later, after the check has
    // returned.
    std::function<void(bool)> answer;
  };
  std::vector<Dialog> dialogs;
  int download_page = 0;
  int quits = 0;
  void add_restart_items() override { ++restart_items; }
  void rename_restart_items(std::string_view t) override { renames.emplace_back(t); }
  void notify(const std::string& t, const std::string& b) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(t, b);
  }
  void ask(const platform::DialogRequest& r, std::function<void(bool)> a) override {
    std::lock_guard lock(mutex);
    dialogs.push_back({r, std::move(a)});
  }
  void open_download_page() override { ++download_page; }
  void quit() override { ++quits; }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& d : dialogs) out.push_back(d.request.text);
    return out;
  }
};

class UpdatesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Updates> make(bool linux_package = false, std::string public_key = "") {
    UpdateSettings s;
    s.version = "1.0.0";
    s.endpoint = kEndpoint;
    s.target = kTarget;
    // An empty key means the test key's public half, unless `no_key` asks for a copy with no key
    // at all. Installers over 1024 bytes are refused.
    s.public_key = public_key.empty() && !no_key ? key.public_key() : public_key;
    s.linux_package = linux_package;
    s.max_installer_bytes = 1024;
    return std::make_unique<Updates>(s, transport, clock, ui);
  }
  std::string installer_url(const std::string& version) { return "https://updates.test/tovel-" + version; }
  void publish(const std::string& version, const std::string& installer, std::optional<std::string> signature = {},
               std::string target = kTarget) {
    // The manifest lists one platform, `target`, with the installer URL and a signature, and the
    // installer bytes are served at that URL.
    transport.answers[kEndpoint] = testing::bytes(
        Json{{"version", version},
             {"platforms",
              {{target, {{"url", installer_url(version)},
                         {"signature", signature.value_or(key.sign(kTarget, version, testing::bytes(installer)))}}}}}}
            .dump());
    transport.answers[installer_url(version)] = testing::bytes(installer);
  }

  testing::SigningKey key;
  bool no_key = false;
  testing::FakeTransport transport;
  testing::FakeClock clock;
  RecordingUi ui;
};

TEST_F(UpdatesTest, InteractiveOutcomesAreShownWithTheirTexts) {
  auto u = make();
  // Nothing is published yet, so the request fails.
  u->check(Updates::Mode::kInteractive);  // the endpoint does not answer
  transport.answers[kEndpoint] = testing::bytes("{\"version\":");
  u->check(Updates::Mode::kInteractive);  // a broken manifest is a failed check too
  publish("1.0.0", "same");
  u->check(Updates::Mode::kInteractive);
  publish("0.9.0", "older");
  u->check(Updates::Mode::kInteractive);
  publish("2.0.0", "for another system", std::nullopt, "windows-x86_64");
  u->check(Updates::Mode::kInteractive);
  // Unreachable and broken manifests both give the generic failure text. The same version, an
  // older one, and a release only for another target all count as up to date.
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(texts::kCheckFailed), std::string(texts::kCheckFailed),
                                                   "Tovel 1.0.0 is the latest version.",
                                                   "Tovel 1.0.0 is the latest version.",
                                                   "Tovel 1.0.0 is the latest version."}));
  for (const auto& d : ui.dialogs) {
    EXPECT_EQ(d.request.title, "Check for Updates");
    EXPECT_EQ(d.request.primary, "OK");
    EXPECT_EQ(d.request.secondary, "");
  }
  // The last check succeeded, so the failure flag is clear again.
  EXPECT_FALSE(u->snapshot().last_check_failed);
  // A release for another target is never downloaded.
  EXPECT_EQ(transport.count(installer_url("2.0.0")), 0);
}

TEST_F(UpdatesTest, BackgroundChecksAreSilentAndRecordFailures) {
  auto u = make();
  u->check(Updates::Mode::kBackground);
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_TRUE(u->snapshot().last_check_failed);
  // A failed background check still records its time, taken from the fake clock.
  EXPECT_EQ(u->snapshot().last_check, clock.now());
  publish("1.0.0", "same");
  u->check(Updates::Mode::kBackground);
  EXPECT_FALSE(u->snapshot().last_check_failed);
  EXPECT_TRUE(ui.dialogs.empty());
}

TEST_F(UpdatesTest, TwoInteractiveChecksShowTheReadyDialogTwiceAndDownloadOnce) {
  auto u = make();
  publish("1.1.0", "new program");
  u->check(Updates::Mode::kInteractive);
  u->check(Updates::Mode::kInteractive);
  // The second check reuses the installer already downloaded, but still shows the ready dialog.
  EXPECT_EQ(transport.count(installer_url("1.1.0")), 1);
  ASSERT_EQ(ui.dialogs.size(), 2u);
  for (const auto& d : ui.dialogs) {
    EXPECT_EQ(d.request.title, "Update ready");
    EXPECT_EQ(d.request.text, "Tovel 1.1.0 is ready. Restart Tovel to start using it.");
    EXPECT_EQ(d.request.primary, "Restart now");
    EXPECT_EQ(d.request.secondary, "Later");
  }
  // The restart item is added once, though the dialog appears twice.
  EXPECT_EQ(ui.restart_items, 1);
  EXPECT_TRUE(ui.notifications.empty());  // interactive checks show the dialog instead
  // Answering "Later" leaves the update pending. "Restart now" quits and marks the update to
  // install on exit.
  ui.dialogs[0].answer(false);            // "Later"
  EXPECT_EQ(ui.quits, 0);
  ui.dialogs[1].answer(true);  // "Restart now"
  EXPECT_EQ(ui.quits, 1);
  EXPECT_TRUE(u->snapshot().install_on_exit);
}

TEST_F(UpdatesTest, BackgroundChecksNotifyOncePerVersionAndANewerReleaseReplacesThePendingOne) {
  auto u = make();
  publish("1.1.0", "first");
  u->check(Updates::Mode::kBackground);
  // Repeating the check for 1.1.0 neither downloads nor notifies again.
  u->check(Updates::Mode::kBackground);
  EXPECT_EQ(transport.count(installer_url("1.1.0")), 1);
  ASSERT_EQ(ui.notifications.size(), 1u);
  EXPECT_EQ(ui.notifications[0],
            std::make_pair(std::string("Update ready"), std::string("Tovel 1.1.0 is ready. Restart Tovel to use it.")));
  publish("1.2.0", "second");
  // The newer 1.2.0 replaces the pending 1.1.0 and gets its own notification.
  u->check(Updates::Mode::kBackground);
  EXPECT_EQ(u->snapshot().pending_version, "1.2.0");
  EXPECT_EQ(ui.notifications.size(), 2u);
  EXPECT_EQ(ui.restart_items, 1);  // the item is added once
  // The pending installer is the second one, no restart was asked for, and it still verifies with
  // the checker's key.
  auto exit = u->take_for_exit();
  ASSERT_TRUE(exit.pending);
  EXPECT_EQ(std::string(exit.pending->installer.begin(), exit.pending->installer.end()), "second");
  EXPECT_FALSE(exit.restart);
  EXPECT_EQ(u->verify(*exit.pending), Verdict::kValid);
}

TEST_F(UpdatesTest, DownloadsThatDoNotVerifyLeaveNothingPending) {
  auto u = make();
  testing::SigningKey stranger;
  struct Case {
    const char* what;
    std::string installer;
    std::string signature;
  };
  const std::string good = "new program";
  // A changed installer, a stranger's key, a signature for another version and an empty signature
  // must each leave nothing pending, and each shows the could-not-verify sentence.
  const Case table[] = {
      {"a tampered installer", "new programme", key.sign(kTarget, "1.1.0", testing::bytes(good))},
      {"another key", good, stranger.sign(kTarget, "1.1.0", testing::bytes(good))},
      {"the signature of another version", good, key.sign(kTarget, "1.0.9", testing::bytes(good))},
      {"no signature", good, ""},
  };
  for (const auto& c : table) {
    publish("1.1.0", c.installer, c.signature);
    u->check(Updates::Mode::kInteractive);
    EXPECT_EQ(u->snapshot().pending_version, std::nullopt) << c.what;
    EXPECT_TRUE(u->snapshot().last_check_failed) << c.what;
    EXPECT_EQ(ui.texts().back(), "Tovel 1.1.0 could not be verified, so Tovel did not install it. Try again later.")
        << c.what;
  }
  // The installer URL now answers with a string instead of bytes, and the dialog shows the generic
  // failed-check text.
  transport.answers[installer_url("1.1.0")] = std::string("connection reset");
  u->check(Updates::Mode::kInteractive);
  EXPECT_EQ(ui.texts().back(), texts::kCheckFailed);
  // 2000 bytes is over the 1024-byte limit set in `make`, so nothing becomes pending and no
  // restart item or notification appears.
  transport.answers[installer_url("1.1.0")] = testing::bytes(std::string(2000, 'x'));  // over the size limit
  u->check(Updates::Mode::kInteractive);
  EXPECT_EQ(u->snapshot().pending_version, std::nullopt);
  EXPECT_EQ(ui.restart_items, 0);
  EXPECT_TRUE(ui.notifications.empty());
  EXPECT_FALSE(u->take_for_exit().pending);
}

TEST_F(UpdatesTest, ACopyWithoutAKeyNeverDownloads) {
  no_key = true;
  auto u = make();
  publish("1.1.0", "new program");
  // Without a key, the background check shows nothing, and neither check fetches the installer.
  u->check(Updates::Mode::kBackground);
  u->check(Updates::Mode::kInteractive);
  EXPECT_EQ(transport.count(installer_url("1.1.0")), 0);
  EXPECT_EQ(u->snapshot().pending_version, std::nullopt);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].request.primary, "Open Download Page");
  EXPECT_EQ(ui.dialogs[0].request.text,
            "Tovel 1.1.0 is available, but this copy of Tovel cannot check that updates are genuine. Download the "
            "new version from the Download page.");
  // Answering yes opens the download page, and a restart request with nothing pending does not
  // quit.
  ui.dialogs[0].answer(true);
  EXPECT_EQ(ui.download_page, 1);
  u->request_restart();
  EXPECT_EQ(ui.quits, 0);
}

TEST_F(UpdatesTest, ALinuxPackageCopyOnlyPointsToTheDownloadPage) {
  auto u = make(/*linux_package=*/true);
  publish("1.0.0", "same");
  // A package copy skips background checks entirely and never asks the endpoint.
  u->check(Updates::Mode::kBackground);
  EXPECT_EQ(transport.count(kEndpoint), 0);
  u->check(Updates::Mode::kInteractive);
  u->check(Updates::Mode::kInteractive);
  publish("1.3.0", "new");
  u->check(Updates::Mode::kInteractive);
  ASSERT_EQ(ui.dialogs.size(), 3u);
  // The long package text appears only on the first interactive check. The second shows the plain
  // text with no second button.
  EXPECT_EQ(ui.dialogs[0].request.text, texts::package_latest("1.0.0"));
  EXPECT_EQ(ui.dialogs[0].request.text,
            "Tovel 1.0.0 is the latest version. This copy of Tovel was installed from a Linux package, which cannot "
            "update itself. When a new version comes out, download it from the Download page.");
  EXPECT_EQ(ui.dialogs[0].request.primary, "Open Download Page");
  EXPECT_EQ(ui.dialogs[0].request.secondary, "Close");
  EXPECT_EQ(ui.dialogs[1].request.text, "Tovel 1.0.0 is the latest version.");
  EXPECT_EQ(ui.dialogs[1].request.secondary, "");
  EXPECT_EQ(ui.dialogs[2].request.text,
            "Tovel 1.3.0 is available. This copy of Tovel was installed from a Linux package, which cannot update "
            "itself. Download the new version from the Download page.");
  EXPECT_EQ(ui.dialogs[2].request.secondary, "Close");
  // "Close" does nothing, while the primary button opens the download page. The installer is never
  // fetched.
  ui.dialogs[2].answer(false);
  EXPECT_EQ(ui.download_page, 0);
  ui.dialogs[2].answer(true);
  EXPECT_EQ(ui.download_page, 1);
  EXPECT_EQ(transport.count(installer_url("1.3.0")), 0);
  EXPECT_FALSE(u->take_for_exit().pending);
}

TEST_F(UpdatesTest, ABackgroundCheckSkipsWhileAnotherRunsAndAnInteractiveOneWaits) {
  auto u = make();
  publish("1.0.0", "same");
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> inside{0};
  // Every request counts itself and then blocks on `gate`, which the test holds, so the first
  // check stays inside the transport.
  transport.on_get = [&](const std::string&) {
    ++inside;
    std::lock_guard wait(gate);
  };
  std::thread first([&] { u->check(Updates::Mode::kInteractive); });
  while (inside == 0) std::this_thread::yield();
  u->check(Updates::Mode::kBackground);  // returns at once without asking the endpoint
  EXPECT_EQ(inside, 1);
  std::thread second([&] { u->check(Updates::Mode::kInteractive); });
  // The 50 ms pause gives the second check time to reach the transport if it were not waiting. The
  // count staying at 1 shows it is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside, 1);  // waits for the first
  // Releasing the gate lets both checks finish, with one request and one dialog each.
  hold.unlock();
  first.join();
  second.join();
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(ui.dialogs.size(), 2u);
}

TEST_F(UpdatesTest, RestartRequestsWithoutAReadyUpdateDoNothing) {
  auto u = make();
  u->request_restart();
  // Without a pending update, neither a restart request nor the end of a call quits or renames the
  // item.
  u->set_in_call(true);
  u->request_restart();
  u->set_in_call(false);
  EXPECT_EQ(ui.quits, 0);
  EXPECT_TRUE(ui.renames.empty());
  EXPECT_FALSE(u->snapshot().install_on_exit);
}

TEST_F(UpdatesTest, ARestartDuringACallIsDeferredUntilTheCallEnds) {
  auto u = make();
  publish("1.1.0", "new");
  u->check(Updates::Mode::kBackground);
  u->set_in_call(true);
  u->request_restart();
  EXPECT_EQ(ui.quits, 0);
  // During a call, the restart is deferred and the tray item is renamed instead of quitting.
  EXPECT_EQ(ui.renames, std::vector<std::string>{"Restart When the Call Ends"});
  EXPECT_TRUE(u->snapshot().restart_after_call);
  EXPECT_FALSE(u->snapshot().install_on_exit);
  // Another in-call report does not end the wait; only a false report does. That report quits
  // once, sets the update to install on exit, and clears the deferral.
  u->set_in_call(true);
  EXPECT_EQ(ui.quits, 0);
  u->set_in_call(false);
  EXPECT_EQ(ui.quits, 1);
  EXPECT_TRUE(u->snapshot().install_on_exit);
  EXPECT_FALSE(u->snapshot().restart_after_call);
  EXPECT_TRUE(u->take_for_exit().restart);
}

// The loop's schedule, on a clock that moves only when the loop sleeps. Checks record the wall
// time (seconds since start) at which they ran.
class UpdateLoopTest : public UpdatesTest {
 protected:
  // Runs a fresh checker in the loop until the fake clock passes `horizon`, recording each check's
  // wall time. A check for which `fails` returns true finds no manifest and fails; every other
  // check finds the current version. The empty stop token leaves the horizon as the only end.
  std::vector<long> run_loop(std::chrono::seconds horizon, const std::function<bool(long)>& fails = {}) {
    clock.horizon = horizon;
    auto u = make();
    std::vector<long> checks;
    transport.on_get = [&](const std::string&) {
      checks.push_back(clock.wall());
      if (fails && fails(clock.wall())) {
        transport.answers.erase(kEndpoint);
      } else {
        publish("1.0.0", "same");
      }
    };
    run_update_loop(*u, clock, {});
    return checks;
  }
};

TEST_F(UpdateLoopTest, FirstCheckAfterTwentySecondsThenEveryFourHours) {
  auto checks = run_loop(std::chrono::hours(9));
  // Four hours is 14400 s, or 48 wakes of 300 s, so the checks fall at 20, 14420 and 28820. The
  // next, at 43220, is past the nine hours.
  EXPECT_EQ(checks, (std::vector<long>{20, 20 + 48 * 300, 20 + 96 * 300}));
  // Between checks the loop wakes every 300 seconds.
  ASSERT_GT(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0], 20);
  for (std::size_t i = 1; i < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], 300);
}

TEST_F(UpdateLoopTest, AfterAFailureTheNextCheckComesInThirtyMinutes) {
  // The failure at 20 brings a retry after 6 × 300 = 1800 s, at 1820. After that success, the
  // usual 14400 s gives 16220.
  auto checks = run_loop(std::chrono::hours(5), [](long t) { return t == 20; });
  EXPECT_EQ(checks, (std::vector<long>{20, 20 + 6 * 300, 20 + 6 * 300 + 48 * 300}));
}

TEST_F(UpdateLoopTest, AfterTheMachineSleptAnOldEnoughCheckIsRepeated) {
  // The machine sleeps for an hour during the third wake's wait.
  clock.jumps[20 + 3 * 300] = std::chrono::hours(1);
  auto checks = run_loop(std::chrono::hours(5));
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[1], 20 + 3 * 300 + 3600);
  EXPECT_EQ(checks[2], checks[1] + 48 * 300);  // then the usual four hours
}

TEST_F(UpdateLoopTest, AShortSleepSoonAfterACheckDoesNotCheckAgain) {
  // Fifteen minutes of sleep two wakes after the first check: the wake counts as after a sleep,
  // but the check is only 25 minutes old, so the four-hour rhythm goes on.
  clock.jumps[20 + 2 * 300] = std::chrono::minutes(15);
  auto checks = run_loop(std::chrono::hours(5));
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[1], 20 + 48 * 300);
}

TEST_F(UpdateLoopTest, AClockSetBackBeforeTheLastCheckChecksAtTheNextWake) {
  // At 1220 the clock goes back two hours to -5980, which is before the last check at 20, so the
  // loop checks at once at that time.
  clock.jumps[20 + 4 * 300] = -std::chrono::hours(2);
  auto checks = run_loop(std::chrono::hours(5));
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[1], 20 + 4 * 300 - 7200);
}

TEST_F(UpdateLoopTest, TheLoopEndsWhenStopped) {
  auto u = make();
  SystemClock real;
  std::stop_source stop;
  // Uses the real clock with a stop token. Stopping after 20 ms must end the loop's first
  // 20-second wait early, before any request is made.
  std::thread loop([&] { run_update_loop(*u, real, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  loop.join();  // does not wait out the 20 seconds
  EXPECT_EQ(transport.count(kEndpoint), 0);
}

}  // namespace
}  // namespace tovel::updates
