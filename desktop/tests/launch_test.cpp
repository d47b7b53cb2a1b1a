/*
 * Tests the parsing of launch arguments and the file that stores each window's geometry. The
 * parsing tests check that the hidden flag is matched whole, that automation is honoured only when
 * test hooks are present, and which arguments are kept as deep links. The window-state tests work
 * in a temporary folder named for the process. They save several windows into one JSON file and
 * load them back against minimum sizes. They also check that damaged content loads as nothing and
 * that the next save replaces it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/launch.hpp"
#include "lib/window_state.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;

TEST(Launch, ReadsTheCommandLine) {
  // Only arguments with the exact scheme prefix are kept as deep links, and the prefix's case does
  // not matter, as "Tovel:CALL/2" shows; "tovelx:" and the https link are dropped.
  auto o = parse_launch_args({"--hidden", "tovel:chat/1", "tovelx:no", "https://x", "Tovel:CALL/2"});
  EXPECT_TRUE(o.hidden);
  EXPECT_FALSE(o.automation);
  EXPECT_EQ(o.deep_links, (std::vector<std::string>{"tovel:chat/1", "Tovel:CALL/2"}));
  // A flag must match whole, so "--hiddenx" does not set hidden.
  EXPECT_FALSE(parse_launch_args({"--hiddenx", "tovel:"}).hidden);
}

TEST(Launch, OnlyABuildWithTestHooksCanBeAutomated) {
  EXPECT_TRUE(parse_launch_args({"--automation"}, TestHooks::kPresent).automation);
  // With hooks absent, --automation is ignored, not turned into a deep link, and the flags after
  // it are still read.
  const auto release = parse_launch_args({"--automation", "--hidden"}, TestHooks::kAbsent);
  EXPECT_FALSE(release.automation);
  EXPECT_TRUE(release.hidden);
  EXPECT_TRUE(release.deep_links.empty());
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart; remove_all clears anything a crashed earlier
    // run left behind.
    dir = fs::temp_directory_path() / ("tovel-ws-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WindowStateTest, RoundTripsAndKeepsOtherWindows) {
  WindowStateFile f(dir / ".window-state.json");
  // Before any save the file does not exist, so load gives an empty result.
  EXPECT_FALSE(f.load("main", 380, 560));
  WindowGeometry g{.width = 900, .height = 700, .x = 10, .y = 20, .maximized = true,
                   .decorated = false, .fullscreen = false};
  // Saving "other" before "main" checks that a save keeps the entries of other windows in the same
  // file.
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
  // A stored 100x100 is below the 380x560 minimum, so load raises both sides; only x is stored, so
  // no position comes back.
  std::ofstream(file) << R"({"main":{"width":100,"height":100,"x":5}})";
  auto g = WindowStateFile(file).load("main", 380, 560);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 380);
  EXPECT_EQ(g->height, 560);
  EXPECT_FALSE(g->x);  // a position needs both coordinates
  // Truncated JSON, a non-object top level, a string width and a non-object entry must each load
  // as empty.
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
