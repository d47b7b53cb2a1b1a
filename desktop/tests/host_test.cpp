/*
 * Tests the Host through its command table, the way the page reaches it. Each test builds a Host
 * around the fixture's fake window and link opener, dispatches named commands with text or raw
 * bodies, and checks the captured Outcome together with what the fakes recorded. It covers which
 * commands are registered, including the test-only ones gated on automation and test hooks. It
 * also covers second-launch links and the event queue, shell settings and link opening,
 * navigation, and channels that stream framed bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/host.hpp"
#include "test_support.hpp"

namespace tovel {
namespace {

using testing::Capture;

class HostTest : public ::testing::Test {
 protected:
  // Every host gets the same empty asset table and a standard policy built from five test host
  // names. It shares the fixture's window and opener, so a test inspects the fakes after calling
  // the host.
  std::unique_ptr<Host> make(LaunchOptions launch = {}) {
    return std::make_unique<Host>(
        Description{AssetTable({}), ContentSecurityPolicy::standard({"s.test", "o.test", "f.test",
                                                                     "ff.test", "fc.test"})},
        std::move(launch), HostPlatform{window, opener});
  }
  // The Capture is returned as soon as dispatch returns, so reading it right away relies on the
  // command having answered during dispatch.
  static Capture call(Host& host, std::string name, std::string body = "") {
    Capture c;
    host.commands().dispatch({std::move(name), testing::bytes_of(body), {}}, c.respond());
    return c;
  }
  // The fakes are fixture members, so they outlive the host a test creates and can still be
  // checked after it.
  testing::FakeWindow window;
  testing::FakeOpener opener;
};

TEST_F(HostTest, TheWholeCommandTableIsRegisteredAndUnbuiltServicesFailPlainly) {
  auto host = make();
  // Every command name the host must answer. The loop checks only that each is registered; share
  // then stands for a registered command whose service is not built.
  const char* table[] = {"api_fetch",      "api_fetch_cancel",  "save_begin",
                         "save_write",     "save_finish",       "save_abort",
                         "spool_write",    "spool_read",        "spool_size",
                         "spool_delete",   "spool_ids",         "media_stream_open",
                         "media_stream_update", "media_stream_close", "set_unread",
                         "set_in_call",    "ring",              "stop_ring",
                         "shell_notify",
                         "autostart_get",  "autostart_set",     "secret_get",
                         "secret_set",     "secret_delete",     "share",
                         "connect_sources"};
  for (const char* name : table) EXPECT_TRUE(host->commands().has(name)) << name;
  EXPECT_EQ(call(*host, "share", R"({"text":"hi"})").failure_text(),
            "This version of Tovel cannot run share yet.");
  EXPECT_FALSE(host->commands().has("test_echo"));  // only while a test drives the host
}

TEST_F(HostTest, TestCommandsExistOnlyInAnAutomatedBuildWithTestHooks) {
  const char* test_commands[] = {"test_echo", "test_stream", "test_save_answer"};
  // The automation switch and present test hooks are both needed; the same switch with hooks
  // absent registers none of these commands.
  auto driven = make(parse_launch_args({"--automation"}, TestHooks::kPresent));
  for (const char* name : test_commands) EXPECT_TRUE(driven->commands().has(name)) << name;
  // The first host is released before the second is built, so two hosts never hold the fixture's
  // fakes at once.
  driven.reset();
  // A release build ignores the switch: the page cannot reach the commands, and the bridge
  // refuses them as unknown.
  auto release = make(parse_launch_args({"--automation"}, TestHooks::kAbsent));
  for (const char* name : test_commands) EXPECT_FALSE(release->commands().has(name)) << name;
  EXPECT_EQ(call(*release, "test_echo", "x").failure_text(), "Tovel has no command called test_echo.");
}

TEST_F(HostTest, ConnectSourcesAnswersThePolicysList) {
  auto host = make();
  // The first two entries come ahead of the policy's own sources; the size check ties the answer
  // to connect_sources() as a whole.
  auto list = call(*host, "connect_sources").json();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list[0], "'self'");
  EXPECT_EQ(list[1], "ipc:");
  EXPECT_EQ(list.size(), host->description().policy.connect_sources().size());
}

TEST_F(HostTest, ASecondLaunchDeliversLinksAndShowsTheWindow) {
  // A link given at launch is held and returned by shell_deep_link_current before any second
  // launch.
  auto host = make({.deep_links = {"tovel:auth/callback?code=1"}});
  EXPECT_EQ(call(*host, "shell_deep_link_current").json(), Json::array({"tovel:auth/callback?code=1"}));

  // A second launch shows the window even when it brings no link.
  host->second_launch({"--hidden"});
  EXPECT_EQ(window.shown, 1);
  // Only arguments with the tovel scheme, in any case, count as links; the flag and the https URL
  // are dropped. The current list is replaced, not appended to: the auth callback is gone
  // afterwards.
  host->second_launch({"--flag", "tovel:chat/42", "TOVEL:chat/43", "https://x.test"});
  EXPECT_EQ(window.shown, 2);
  EXPECT_EQ(call(*host, "shell_deep_link_current").json(),
            Json::array({"tovel:chat/42", "TOVEL:chat/43"}));
  // The pull returns every queued event as an array; here it is one deep-link event whose payload
  // is the same two links.
  auto pulled = call(*host, "shell_event_next").json();
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0]["event"], "deep-link://new-url");
  EXPECT_EQ(pulled[0]["payload"], Json::array({"tovel:chat/42", "TOVEL:chat/43"}));
}

TEST_F(HostTest, PageEventsReachHostListenersAndThePage) {
  auto host = make();
  Capture pending;
  // With nothing queued, the pull stays pending instead of answering with an empty array.
  host->commands().dispatch({"shell_event_next", {}, {}}, pending.respond());
  EXPECT_TRUE(pending.outcomes.empty());
  // An event the page emits reaches the host's own listeners too: the deep-link event shows the
  // window and also answers the pull that was waiting.
  call(*host, "shell_emit", R"({"event":"deep-link://new-url","payload":["tovel:x"]})");
  EXPECT_EQ(window.shown, 1);
  ASSERT_EQ(pending.outcomes.size(), 1u);
  EXPECT_EQ(pending.json(), Json::parse(R"([{"event":"deep-link://new-url","payload":["tovel:x"]}])"));
  EXPECT_EQ(call(*host, "shell_emit", R"({"payload":1})").failure_text(),
            "The command shell_emit is missing its argument event.");
}

TEST_F(HostTest, ShellFacilities) {
  auto host = make();
  // Commands that only set something answer JSON null on success; a null theme puts the window
  // back on the system theme.
  EXPECT_EQ(call(*host, "shell_set_theme", R"({"theme":"dark"})").json(), nullptr);
  EXPECT_EQ(window.theme, platform::Theme::kDark);
  call(*host, "shell_set_theme", R"({"theme":null})");
  EXPECT_EQ(window.theme, platform::Theme::kSystem);
  EXPECT_EQ(call(*host, "shell_set_theme", R"({"theme":"blue"})").failure_text(),
            "The window theme must be light or dark.");
  EXPECT_EQ(call(*host, "shell_set_background", R"({"color":"#101010"})").json(), nullptr);
  EXPECT_EQ(call(*host, "shell_set_background", R"({"color":"nope"})").failure_text(),
            "That window colour is not valid.");
  EXPECT_EQ(call(*host, "shell_notification_permission").json(), "granted");

  EXPECT_EQ(call(*host, "shell_open", R"({"url":"https://example.com/a"})").json(), nullptr);
  // Schemes other than web and mail are refused before the opener is called, so opened lists only
  // the accepted links. The mailto link is listed even though the opener failed it.
  for (const char* url : {"file:///etc/passwd", "smb://host/share", "tovel:chat/1", "relative"}) {
    EXPECT_EQ(call(*host, "shell_open", Json{{"url", url}}.dump()).failure_text(),
              "Tovel opens only web and mail links.")
        << url;
  }
  opener.succeed = false;
  EXPECT_EQ(call(*host, "shell_open", R"({"url":"mailto:a@b.test"})").failure_text(),
            "Tovel could not open that link.");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/a", "mailto:a@b.test"}));
}

TEST_F(HostTest, NavigationHandsWebLinksToTheSystem) {
  auto host = make();
  // Only the app's own origin stays in the view. A web link is refused there and handed to the
  // opener; a file link is refused without being opened.
  EXPECT_TRUE(host->navigate("tovel-app://localhost/chats"));
  EXPECT_FALSE(host->navigate("https://example.com/"));
  EXPECT_FALSE(host->navigate("file:///etc/passwd"));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(HostTest, ChannelCommandsStreamFromTheRuntime) {
  // Built with automation set, which the test commands used below need.
  auto host = make({.automation = true});
  const auto id = call(*host, "shell_channel_open").json().get<std::uint32_t>();
  // The stream's bytes do not come back in this answer: it is null, and the bytes are pulled
  // afterwards through shell_channel_next.
  EXPECT_EQ(call(*host, "test_stream", Json{{"channel", id}, {"bytes", 100000}, {"piece", 4096}}.dump())
                .json(),
            nullptr);
  std::uint64_t received = 0;
  bool ended = false;
  std::string closing;
  // Pulls batches until an end frame arrives. Each answer may come from another thread, so the
  // loop spins until the callback has stored it.
  while (!ended) {
    std::atomic<bool> done{false};
    Bytes batch;
    host->commands().dispatch(
        {"shell_channel_next", testing::bytes_of(Json{{"id", id}}.dump()), {}}, [&](Outcome o) {
          batch = std::get<Bytes>(o);
          done = true;
        });
    while (!done) std::this_thread::yield();
    const auto frames = decode_frames(batch);
    ASSERT_TRUE(frames);
    for (const auto& f : *frames) {
      if (f.kind == FrameKind::kBytes) {
        for (std::size_t i = 0; i < f.payload.size(); ++i) {
          // The byte at overall offset n must be (n*31+7) mod 256, so offset 0 is 7 and offset 1
          // is 38. Checking against the running total catches lost, repeated or reordered pieces
          // across batches.
          ASSERT_EQ(f.payload[i], static_cast<std::uint8_t>((received + i) * 31u + 7u));
        }
        received += f.payload.size();
      } else if (f.kind == FrameKind::kJson) {
        // The JSON frame carries the closing message that comes before the end.
        closing.assign(f.payload.begin(), f.payload.end());
      } else {
        ended = true;
      }
    }
  }
  EXPECT_EQ(received, 100000u);
  EXPECT_EQ(closing, R"({"end":true})");
  // Once the end frame is delivered the channel is closed, so a further pull is refused.
  EXPECT_EQ(call(*host, "shell_channel_next", Json{{"id", id}}.dump()).failure_text(),
            "That channel is not open.");

  const Bytes body{0, 1, 2, 255};
  Capture echo;
  // test_echo returns its raw body unchanged, including the bytes 0 and 255.
  host->commands().dispatch({"test_echo", body, {}}, echo.respond());
  EXPECT_EQ(std::get<Bytes>(echo.outcomes.at(0)), body);
}

TEST_F(HostTest, AReplacedPageLosesItsChannels) {
  auto host = make();
  const auto id = call(*host, "shell_channel_open").json().get<std::uint32_t>();
  // Replacing the page drops the channels it opened, so an id from the old page is refused.
  host->page_replaced();
  EXPECT_EQ(call(*host, "shell_channel_next", Json{{"id", id}}.dump()).failure_text(),
            "That channel is not open.");
}

}  // namespace
}  // namespace tovel
