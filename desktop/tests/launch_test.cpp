#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/launch.hpp"
#include "lib/window_state.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

TEST(Launch, ReadsTheCommandLine) {
  auto o = parse_launch_args({"--hidden", "tovel:chat/1", "tovelx:no", "https://x", "Tovel:CALL/2"});
  EXPECT_TRUE(o.hidden);
  EXPECT_FALSE(o.automation);
  EXPECT_EQ(o.deep_links, (std::vector<std::string>{"tovel:chat/1", "Tovel:CALL/2"}));
  EXPECT_FALSE(parse_launch_args({"--hiddenx", "tovel:"}).hidden);
  EXPECT_TRUE(parse_launch_args({"--automation"}).automation);
}

TEST(Launch, FindsTheDataFolder) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(data_folder(env({{"TOVEL_DATA_DIR", "/tmp/t"}, {"XDG_DATA_HOME", "/x"}})), "/tmp/t");
  EXPECT_EQ(data_folder(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x/com.brenvask.tovel");
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  EXPECT_EQ(data_folder(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/com.brenvask.tovel");
  EXPECT_EQ(data_folder(env({})), "");
}

TEST(Launch, DesktopEntryQuotesTheExecutable) {
  auto text = desktop_entry_text("/opt/My Apps/to\"vel$1%\\bin");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/to\\\\\"vel\\\\$1%%\\\\\\\\bin\" %u\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/tovel;\n"), std::string::npos);
  EXPECT_FALSE(desktop_entry_text("/bad\npath"));
}

TEST(Launch, TheDescriptionThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_thread_with_stack(8u << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(stack, 8u << 20);
  EXPECT_THROW(run_on_thread_with_stack(8u << 20, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  // A size the system cannot give makes creation fail rather than start with less.
  EXPECT_FALSE(run_on_thread_with_stack(1, [] {}));
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovel-ws-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WindowStateTest, RoundTripsAndKeepsOtherWindows) {
  WindowStateFile f(dir / ".window-state.json");
  EXPECT_FALSE(f.load("main", 380, 560));
  WindowGeometry g{.width = 900, .height = 700, .x = 10, .y = 20, .maximized = true,
                   .decorated = false, .fullscreen = false};
  ASSERT_TRUE(f.save("other", WindowGeometry{.width = 500, .height = 600}));
  ASSERT_TRUE(f.save("main", g));
  EXPECT_EQ(f.load("main", 380, 560), g);
  EXPECT_TRUE(f.load("other", 380, 560));
  std::ifstream in(dir / ".window-state.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("visible"), std::string::npos);  // visibility is never saved
}

TEST_F(WindowStateTest, ClampsToTheMinimumAndSurvivesDamage) {
  fs::create_directories(dir);
  const auto file = dir / ".window-state.json";
  std::ofstream(file) << R"({"main":{"width":100,"height":100,"x":5}})";
  auto g = WindowStateFile(file).load("main", 380, 560);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 380);
  EXPECT_EQ(g->height, 560);
  EXPECT_FALSE(g->x);  // a position needs both coordinates
  for (const char* bad : {"{", "[]", R"({"main":{"width":"big","height":1}})", R"({"main":3})"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_FALSE(WindowStateFile(file).load("main", 380, 560)) << bad;
  }
  // A damaged file is replaced on the next save.
  EXPECT_TRUE(WindowStateFile(file).save("main", WindowGeometry{.width = 400, .height = 600}));
  EXPECT_TRUE(WindowStateFile(file).load("main", 380, 560));
}

}  // namespace
}  // namespace tovel
