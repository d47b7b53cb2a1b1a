/*
 * Tests for starting at sign-in on Linux. `Autostart` applies an on-by-default login item once,
 * remembers that in a marker file in the data folder, and treats any user choice as final. The XDG
 * helpers read and write a desktop autostart entry and find its folder. `XdgLoginItem` combines
 * them on a real folder. Tests that touch files each get a new `/tmp` folder, which is removed
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "life_fakes.hpp"
#include "test_support.hpp"
#include "tray/autostart.hpp"
#include "tray/xdg_autostart.hpp"

namespace tovel::tray {
namespace {

namespace fs = std::filesystem;

using tovel::testing::read_text;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovel-autostart-XXXXXX";
    // `mkdtemp` replaces the X's in `pattern` with a unique suffix and creates the folder, so
    // tests never share state.
    root = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

using AutostartMarker = TempDir;

TEST_F(AutostartMarker, TheDefaultIsAppliedOnceAndNeverOverridesAChoice) {
  testing::FakeLoginItem item;
  // The data folder does not exist yet, so the first marker write must create it.
  const auto data = root / "data";  // created on first need
  {
    Autostart first(item, data);
    // The marker holds "1" once the default is applied.
    EXPECT_EQ(first.apply_default_once(), Autostart::Default::kApplied);
    EXPECT_TRUE(item.present);
    EXPECT_EQ(read_text(data / "autostart-default-applied"), "1");
    EXPECT_EQ(std::get<Json>(first.get()), true);
    // The user switches it off.
    EXPECT_EQ(std::get<Json>(first.set(false)), nullptr);
    EXPECT_FALSE(item.present);
  }
  // Each restart sees the marker and leaves the item alone, so the user's "off" survives.
  // `enables` stays at the single call made by the first start.
  for (int restart = 0; restart < 3; ++restart) {
    Autostart later(item, data);
    EXPECT_EQ(later.apply_default_once(), Autostart::Default::kAlreadyApplied);
  }
  EXPECT_FALSE(item.present);
  EXPECT_EQ(item.enables, 1);
}

// Without a marker, the default is not treated as done, and the later start with a working service
// applies it.
TEST_F(AutostartMarker, AFailedDefaultWritesNothingSoTheNextStartTriesAgain) {
  testing::FakeLoginItem item;
  item.fail = "The login start service is not running.";
  Autostart a(item, root);
  EXPECT_EQ(a.apply_default_once(), Autostart::Default::kFailed);
  EXPECT_FALSE(fs::exists(root / "autostart-default-applied"));
  // The commands pass the service's own sentence through and leave the marker alone.
  EXPECT_EQ(std::get<Failure>(a.get()).text, "The login start service is not running.");
  EXPECT_EQ(std::get<Failure>(a.set(true)).text, "The login start service is not running.");
  EXPECT_FALSE(fs::exists(root / "autostart-default-applied"));

  item.fail.reset();
  EXPECT_EQ(Autostart(item, root).apply_default_once(), Autostart::Default::kApplied);
  EXPECT_TRUE(item.present);
}

// Setting a choice first creates the "new" folder and the marker. The default then reports it was
// already applied and leaves the item off.
TEST_F(AutostartMarker, AChoiceWritesTheMarkerEvenBeforeTheDefaultRan) {
  testing::FakeLoginItem item;
  Autostart a(item, root / "new");
  EXPECT_EQ(std::get<Json>(a.set(false)), nullptr);
  EXPECT_TRUE(fs::exists(root / "new" / "autostart-default-applied"));
  EXPECT_EQ(a.apply_default_once(), Autostart::Default::kAlreadyApplied);
  EXPECT_FALSE(item.present);
}

TEST_F(AutostartMarker, AMarkerThatCannotBeWrittenFailsTheChoice) {
  testing::FakeLoginItem item;
  // A plain file stands where the data folder should be, so no marker can be written inside it.
  std::ofstream(root / "file") << "x";  // the data folder's place is taken by a file
  Autostart a(item, root / "file");
  auto out = a.set(true);
  ASSERT_TRUE(std::holds_alternative<Failure>(out));
  // The login item may already have changed, but the failure sentence starts with the fixed
  // prefix. The default then fails too, because no marker could be written.
  EXPECT_EQ(std::get<Failure>(out).text.rfind("Tovel changed its login start but could not remember the choice: ", 0), 0u);
  EXPECT_EQ(a.apply_default_once(), Autostart::Default::kFailed);
}

// Spaces around '=' and CRLF line ends are tolerated, and the last of repeated keys wins.
// Comments, keys in other groups and localised keys like Hidden[de] are ignored. Text without a
// "[Desktop Entry]" header, including empty text, counts as off.
TEST(XdgAutostartEntry, CountsAnEntryTheDesktopSwitchedOffAsOff) {
  const std::pair<const char*, bool> table[] = {
      {"[Desktop Entry]\nType=Application\nExec=tovel --hidden\n", true},
      {"[Desktop Entry]\nExec=tovel\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=tovel\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=tovel\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=tovel\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\r\nExec=tovel\r\nX-GNOME-Autostart-enabled=false\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=tovel\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=tovel\n[Desktop Action x]\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden[de]=true\n", true},
      {"Hidden=false\n", false},  // not an entry at all
      {"", false},
  };
  for (const auto& [text, on] : table) EXPECT_EQ(autostart_entry_enabled(text), on) << text;
}

TEST(XdgAutostartEntry, StartsTheProgramHiddenWithItsPathQuoted) {
  // The path holds a space, a quote, a dollar, a percent and a backslash.
  auto text = autostart_entry_text("/opt/My Apps/to\"vel$%\\x");
  ASSERT_TRUE(text);
  // Traced: `"` becomes `\\"` and `$` becomes `\\$`, `%` is doubled to `%%`, and `\` becomes four
  // backslashes. The whole path is quoted and followed by " --hidden".
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/to\\\\\"vel\\\\$%%\\\\\\\\x\" --hidden\n"), std::string::npos) << *text;
  EXPECT_TRUE(autostart_entry_enabled(*text));
  // A newline in the path could add a line to the entry, so such a path gets no entry text, and
  // neither does an empty path.
  EXPECT_FALSE(autostart_entry_text("/tmp/a\nExec=evil"));
  EXPECT_FALSE(autostart_entry_text(""));
}

TEST(XdgAutostartFolder, FollowsTheXdgRules) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // XDG_CONFIG_HOME is used only when it is absolute. Otherwise HOME/.config is used, and with
  // neither variable the result is empty.
  EXPECT_EQ(xdg_autostart_folder(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), "/c/autostart");
  EXPECT_EQ(xdg_autostart_folder(env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})), "/h/.config/autostart");
  EXPECT_EQ(xdg_autostart_folder(env({})), "");
}

using XdgLoginItemTest = TempDir;

TEST_F(XdgLoginItemTest, AddsReadsAndRemovesTheEntry) {
  XdgLoginItem item(root / "autostart", "/usr/bin/tovel");
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  // Removing an entry that is not there is not an error.
  EXPECT_EQ(item.disable(), std::nullopt);  // nothing to remove is fine
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);
  EXPECT_NE(read_text(item.entry_path()).find("Exec=\"/usr/bin/tovel\" --hidden\n"), std::string::npos);
  // No leftover ".tmp" file remains beside the entry after writing.
  EXPECT_FALSE(fs::exists(item.entry_path().string() + ".tmp"));

  // The user switches it off in the desktop's start-up settings...
  std::ofstream(item.entry_path(), std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  // ...and on again through Tovel, which rewrites the entry.
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);

  EXPECT_EQ(item.disable(), std::nullopt);
  EXPECT_FALSE(fs::exists(item.entry_path()));
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
}

TEST_F(XdgLoginItemTest, FailuresAreSentences) {
  // A file takes the autostart folder's place, so `enable` cannot write the entry.
  std::ofstream(root / "autostart") << "a file where the folder belongs";
  XdgLoginItem blocked(root / "autostart", "/usr/bin/tovel");
  auto error = blocked.enable();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Tovel could not add its login start entry: ", 0), 0u) << *error;
  // The sentence starts with the fixed prefix and ends with a period.
  EXPECT_EQ(error->back(), '.');
  EXPECT_EQ(std::get<bool>(blocked.enabled()), false);

  // An empty folder path makes `enabled` return a sentence instead of a bool.
  XdgLoginItem nowhere("", "/usr/bin/tovel");
  EXPECT_EQ(std::get<std::string>(nowhere.enabled()),
            "Tovel cannot find the folder for programs that start at sign-in.");

  if (geteuid() != 0) {  // root reads and writes through any permission bits
    fs::create_directories(root / "locked");
    XdgLoginItem locked(root / "locked", "/usr/bin/tovel");
    ASSERT_EQ(locked.enable(), std::nullopt);
    // Permission 0500 makes the folder unwritable, so removing the entry fails and `disable`
    // returns an error. The folder goes back to 0700 so TearDown can delete it.
    chmod((root / "locked").c_str(), 0500);
    EXPECT_TRUE(locked.disable());
    chmod((root / "locked").c_str(), 0700);
  }
}

}  // namespace
}  // namespace tovel::tray
