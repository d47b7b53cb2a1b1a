/*
 * Drives DesktopLife through fakes for each platform piece, checking the tray, login start, the
 * unread count, ringing, notifications, sharing and the update-then-restart path. Each test calls
 * make() to build a fresh life whose settings point at a temporary data folder, then start() where
 * the tray is needed. Commands go through the CommandTable that make() registers. Work posted to
 * the main thread runs only when a test calls main_thread.run(), so tests can check state on both
 * sides of that hop. Updates come from FakeTransport answers that publish() fills with a manifest
 * signed by the test key.
 */
#include <gtest/gtest.h>

#include <thread>

#include "life_fakes.hpp"
#include "test_support.hpp"
#include "life/desktop_life.hpp"

namespace tovel {
namespace {

using testing::Capture;

// The manifest address: make() passes it by default and publish() keys its answer by it.
constexpr const char* kEndpoint = "https://updates.test/desktop/latest.json";
// The platform entry looked up in the manifest, and one of the inputs to each signature.
constexpr const char* kTarget = "linux-x86_64";

// Members are destroyed in reverse order, so life, declared last, goes before the fakes passed to
// it; TearDown also resets it before the folder is removed.
class LifeTest : public ::testing::Test {
 protected:
  // linux_package and endpoint are the only settings a test varies. The install hook records each
  // (path, bytes) pair in installed and returns install_error, so a test makes installation fail
  // by setting install_error first.
  void make(bool linux_package = false, std::string endpoint = kEndpoint) {
    LifeSettings settings;
    data = testing::new_temp_folder("tovel-life-");
    settings.data_folder = data;
    settings.updates.version = "1.0.0";
    settings.updates.endpoint = endpoint;
    settings.updates.target = kTarget;
    // Pairs with key.sign in publish(), so the manifests published there carry signatures made by
    // the same key.
    settings.updates.public_key = key.public_key();
    settings.updates.linux_package = linux_package;
    settings.version = "1.0.0";
    settings.website = "https://tovel.test";
    settings.download_page = "https://tovel.test/download";
    settings.executable = "/opt/tovel/tovel";
    settings.install = [this](const std::filesystem::path& p, const updates::Bytes& b) -> std::optional<std::string> {
      installed.emplace_back(p, std::string(b.begin(), b.end()));
      return install_error;
    };
    // The life exists before register_commands, so commands dispatched afterwards reach this
    // instance.
    life = std::make_unique<DesktopLife>(
        LifePlatform{window, main_thread, tray, notifier, attention, login_item, sheet, dialogs, opener, process},
        settings, transport, clock);
    life->register_commands(commands);
  }
  void TearDown() override {
    // Resetting first ends the life while its data folder still exists.
    life.reset();
    if (!data.empty()) std::filesystem::remove_all(data);
  }
  // Returns the capture as the command left it; a command that answers from the main thread leaves
  // it empty until main_thread.run().
  Capture call(const std::string& name, const std::string& body = "") {
    Capture c;
    commands.dispatch({name, testing::bytes_of(body), {}}, c.respond());
    return c;
  }
  // The transport answers the manifest with one entry for kTarget that points at url, and serves
  // the installer bytes at url; the signature covers the target, the version and the installer
  // bytes.
  void publish(const std::string& version, const std::string& installer) {
    const std::string url = "https://updates.test/tovel-" + version;
    transport.answers[kEndpoint] = testing::bytes(
        Json{{"version", version},
             {"notes", "n"},
             {"pub_date", "2026-01-01"},
             {"platforms", {{kTarget, {{"url", url}, {"signature", key.sign(kTarget, version, testing::bytes(installer))}}}}}}
            .dump());
    transport.answers[url] = testing::bytes(installer);
  }
  // Waits for work that a worker thread posts to the main thread, then runs it.
  void run_main_thread_until(const std::function<bool()>& done) {
    // At most 500 rounds with a 5 ms pause, about 2.5 s, so a worker that never posts ends the
    // wait instead of hanging the test.
    for (int i = 0; i < 500 && !done(); ++i) {
      main_thread.run();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last run picks up anything posted after done() first turned true.
    main_thread.run();
  }

  testing::SigningKey key;
  testing::FakeWindow window;
  testing::QueuedMainThread main_thread;
  testing::FakeTray tray;
  testing::FakeNotifier notifier;
  testing::FakeAttention attention;
  testing::FakeLoginItem login_item;
  testing::FakeShareSheet sheet;
  testing::FakeDialogs dialogs;
  testing::FakeOpener opener;
  testing::FakeProcess process;
  testing::FakeTransport transport;
  testing::FakeClock clock;
  CommandTable commands;
  std::filesystem::path data;
  std::vector<std::pair<std::filesystem::path, std::string>> installed;
  std::optional<std::string> install_error;
  std::unique_ptr<DesktopLife> life;
};

TEST_F(LifeTest, StartBuildsTheTrayAndAppliesLoginStartOnce) {
  make();
  life->start();
  EXPECT_TRUE(tray.created);
  EXPECT_EQ(tray.tooltip, "Tovel");
  EXPECT_EQ(tray.texts(), (std::vector<std::string>{"Open Tovel", "-", "About Tovel", "Check for Updates\u2026", "-",
                                                     "Quit Tovel"}));
  EXPECT_TRUE(login_item.present);
  // The marker in the data folder is what keeps the default login start from being applied more
  // than once.
  EXPECT_TRUE(std::filesystem::exists(data / "autostart-default-applied"));
  EXPECT_EQ(call("autostart_get").json(), true);
  EXPECT_EQ(call("autostart_set", R"({"on":false})").json(), nullptr);
  EXPECT_EQ(call("autostart_get").json(), false);
  // A non-boolean is refused with a message naming both the argument and the command.
  EXPECT_EQ(call("autostart_set", R"({"on":"yes"})").failure_text(),
            "The argument on of the command autostart_set must be true or false.");
}

TEST_F(LifeTest, UnreadCountRingAndStopRing) {
  make();
  life->start();
  // set_unread answers null at once, but the tooltip changes only after the main thread runs.
  EXPECT_EQ(call("set_unread", R"({"count":1})").json(), nullptr);
  main_thread.run();
  EXPECT_EQ(tray.tooltip, "Tovel: 1 unread message");
  call("set_unread", R"({"count":2})");
  main_thread.run();
  EXPECT_EQ(tray.tooltip, "Tovel: 2 unread messages");
  call("set_unread", R"({"count":0})");
  main_thread.run();
  EXPECT_EQ(tray.tooltip, "Tovel");
  // A negative count is refused; the stated range is that of an unsigned 32-bit number.
  EXPECT_EQ(call("set_unread", R"({"count":-1})").failure_text(),
            "The argument count of the command set_unread must be a whole number from 0 to 4294967295.");

  EXPECT_EQ(call("ring", R"({"title":"Ada is calling","body":"Video call"})").json(), nullptr);
  EXPECT_TRUE(attention.calls.empty());  // the work happens on the main thread
  main_thread.run();
  EXPECT_EQ(window.shown, 1);
  // One main-thread turn shows the window, requests attention and posts the notification.
  EXPECT_EQ(attention.calls, std::vector<std::string>{"request"});
  ASSERT_EQ(notifier.posted.size(), 1u);
  EXPECT_EQ(notifier.posted[0], std::make_pair(std::string("Ada is calling"), std::string("Video call")));
  EXPECT_EQ(call("stop_ring").json(), nullptr);
  main_thread.run();
  EXPECT_EQ(attention.calls, (std::vector<std::string>{"request", "withdraw"}));
  EXPECT_EQ(notifier.posted.size(), 1u);  // the notification stays
  EXPECT_EQ(call("ring", R"({"title":"x"})").failure_text(), "The command ring is missing its argument body.");
}

TEST_F(LifeTest, AMessageNotificationIsPostedWithoutBringingTheWindowForward) {
  make();
  life->start();
  EXPECT_EQ(call("shell_notify", R"({"title":"Walt Web","body":"New message"})").json(), nullptr);
  EXPECT_TRUE(notifier.posted.empty());  // the work happens on the main thread
  main_thread.run();
  ASSERT_EQ(notifier.posted.size(), 1u);
  EXPECT_EQ(notifier.posted[0], std::make_pair(std::string("Walt Web"), std::string("New message")));
  // Unlike ring, a message notification neither shows the window nor requests attention.
  EXPECT_EQ(window.shown, 0);
  EXPECT_TRUE(attention.calls.empty());
  EXPECT_EQ(call("shell_notify", R"({"title":"Walt Web"})").failure_text(),
            "The command shell_notify is missing its argument body.");
  main_thread.run();
  // The refused call posted nothing, so the count is still one.
  EXPECT_EQ(notifier.posted.size(), 1u);
  // A chat whose tone is "None", or sounds turned off, posts the notification without its sound.
  EXPECT_EQ(call("shell_notify", R"({"title":"Quiet","body":"New message","silent":true})").json(), nullptr);
  EXPECT_EQ(call("shell_notify", R"({"title":"Quiet","body":"New message","silent":"yes"})").failure_text(),
            "The argument silent of the command shell_notify must be true or false.");
  main_thread.run();
  // Only the two well-formed calls reached the notifier: the first without silent, then the silent
  // one; the malformed call posted nothing.
  EXPECT_EQ(notifier.silent, (std::vector<bool>{false, true}));
}

TEST_F(LifeTest, TrayItemsAndClicks) {
  make();
  life->start();
  // A plain click on the tray icon shows the window, just as the Open item does.
  tray.on_click();
  EXPECT_EQ(window.shown, 1);
  tray.on_item("open");
  EXPECT_EQ(window.shown, 2);
  tray.on_item("about");
  ASSERT_EQ(dialogs.abouts.size(), 1u);
  EXPECT_EQ(dialogs.abouts[0].name, "Tovel");
  EXPECT_EQ(dialogs.abouts[0].comment, "End-to-end encrypted messages and calls.");
  EXPECT_EQ(dialogs.abouts[0].website, "https://tovel.test");
  tray.on_item("restart-update");  // nothing is pending: nothing happens
  EXPECT_EQ(process.quits, 0);
  tray.on_item("quit");
  EXPECT_EQ(process.quits, 1);
}

TEST_F(LifeTest, CheckForUpdatesFromTheTrayShowsTheOutcome) {
  make();
  life->start();
  // This answer makes the check fail, and the test then expects the dialog about the connection.
  transport.answers[kEndpoint] = std::string("connection refused");
  tray.on_item("updates");
  run_main_thread_until([&] { return !dialogs.shown.empty(); });
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].request.title, "Check for Updates");
  EXPECT_EQ(dialogs.shown[0].request.text, "Tovel could not check for updates. Check your connection and try again.");

  // Publishing the running version gives the latest-version dialog with a single OK button.
  publish("1.0.0", "same");
  tray.on_item("updates");
  run_main_thread_until([&] { return dialogs.shown.size() == 2; });
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1].request.text, "Tovel 1.0.0 is the latest version.");
  EXPECT_EQ(dialogs.shown[1].request.primary, "OK");
  EXPECT_EQ(dialogs.shown[1].request.secondary, "");
}

TEST_F(LifeTest, ARestartDuringACallWaitsForTheCallToEndThenInstallsAndRestarts) {
  make();
  life->start();
  publish("1.1.0", "new program");
  // An interactive check that finds 1.1.0 changes the fifth tray text to the restart entry and
  // shows the Update ready dialog.
  life->updates().check(updates::Updates::Mode::kInteractive);
  main_thread.run();
  EXPECT_EQ(tray.texts()[4], "Restart to Update");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].request.title, "Update ready");
  EXPECT_EQ(dialogs.shown[0].request.text, "Tovel 1.1.0 is ready. Restart Tovel to start using it.");

  EXPECT_EQ(call("set_in_call", R"({"inCall":true})").json(), nullptr);
  dialogs.shown[0].answer(true);  // "Restart now" during the call
  main_thread.run();
  EXPECT_EQ(process.quits, 0);
  // A restart asked for during a call is deferred; the tray item says so, and choosing it again
  // still does not quit.
  EXPECT_EQ(tray.texts()[4], "Restart When the Call Ends");
  tray.on_item("restart-update");
  main_thread.run();
  EXPECT_EQ(process.quits, 0);

  call("set_in_call", R"({"inCall":true})");  // still in a call (a second one, say)
  EXPECT_EQ(process.quits, 0);
  call("set_in_call", R"({"inCall":false})");
  // The call ending triggers the deferred quit inside set_in_call itself, with no main-thread
  // turn.
  EXPECT_EQ(process.quits, 1);
  call("set_in_call", R"({"inCall":false})");
  EXPECT_EQ(process.quits, 1);  // the deferred restart happens once

  // finish() installs after the quit and returns the executable path when the program should be
  // started again.
  auto again = life->finish();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].first, "/opt/tovel/tovel");
  EXPECT_EQ(installed[0].second, "new program");
  EXPECT_EQ(again, std::filesystem::path("/opt/tovel/tovel"));
}

TEST_F(LifeTest, AnOrdinaryQuitInstallsButDoesNotRestart) {
  make();
  life->start();
  publish("1.1.0", "new program");
  life->updates().check(updates::Updates::Mode::kBackground);
  main_thread.run();
  tray.on_item("quit");
  // A quit with no restart request still installs the pending update, returns nullopt and clears
  // the pending version.
  EXPECT_EQ(life->finish(), std::nullopt);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(life->updates().snapshot().pending_version == std::nullopt);
}

TEST_F(LifeTest, AFailedInstallIsNotARestart) {
  make();
  life->start();
  publish("1.1.0", "new program");
  // Makes the install hook report a failure.
  install_error = "the program's folder cannot be written: Permission denied";
  life->updates().check(updates::Updates::Mode::kInteractive);
  main_thread.run();
  life->updates().request_restart();
  // The restart request quits at once because no call is in progress.
  EXPECT_EQ(process.quits, 1);
  // The install was tried and failed, so finish() gives no path to start again.
  EXPECT_EQ(life->finish(), std::nullopt);
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(LifeTest, ShareRunsOnTheMainThreadAndAnswersOnce) {
  make();
  Capture shown;
  commands.dispatch({"share", testing::bytes_of(R"({"text":"hello","title":""})"), {}}, shown.respond());
  // share answers only from the main thread, so nothing has arrived yet.
  EXPECT_TRUE(shown.outcomes.empty());
  main_thread.run();
  EXPECT_EQ(shown.json(), true);
  // An empty title falls back to the app name.
  EXPECT_EQ(sheet.data_requested()[0].title, "Tovel");

  // The event loop stops before it runs the share: the page still gets its one answer.
  Capture dropped;
  commands.dispatch({"share", testing::bytes_of(R"({"text":"late"})"), {}}, dropped.respond());
  // drop() discards queued work without running it, and the discarded share still answers with a
  // failure.
  main_thread.drop();
  EXPECT_EQ(dropped.failure_text(), "The share menu closed.");

  EXPECT_EQ(call("share", R"({"title":"no text"})").failure_text(), "The command share is missing its argument text.");
}

// With a null backend, registration still installs every listed command, and each one fails with a
// sentence naming it.
TEST(LifeCommands, WithoutABackendEveryCommandFailsPlainly) {
  CommandTable commands;
  register_life_commands(commands, nullptr);
  for (const char* name : {"set_unread", "set_in_call", "ring", "stop_ring", "shell_notify", "autostart_get", "autostart_set", "share"}) {
    Capture c;
    commands.dispatch({name, {}, {}}, c.respond());
    EXPECT_EQ(c.failure_text(), std::string("This version of Tovel cannot run ") + name + " yet.");
  }
}

}  // namespace
}  // namespace tovel
