/*
 * Checks the Linux helpers in two ways. Pure functions are fed a lambda in place of environment
 * lookup, and XdgLoginItem is run against real folders made for each test under /tmp. The
 * entry-text tests fix the exact quoting of the Exec line and require paths that would break a
 * line to be refused. The login-item tests append lines to the written entry the way a desktop's
 * settings would, and expect enabled() to follow what is on disk.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "platform/linux/xdg_login_item.hpp"
#include "platform/stack_thread.hpp"
#include "test_support.hpp"

// The Linux pieces that need no toolkit: XDG folders and desktop entries, login start through an
// autostart entry, and the thread with a large stack.
namespace tovel::linux_os {
namespace {

namespace fs = std::filesystem;

using tovel::testing::read_text;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/tovel-linux-XXXXXX";
    root = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST(XdgFolders, FindTheDataFolder) {
  // env turns a map into a lookup function; a name that is not in the map gives nullopt, as an
  // unset variable would.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // TOVEL_DATA_DIR takes precedence over XDG_DATA_HOME.
  EXPECT_EQ(data_folder(env({{"TOVEL_DATA_DIR", "/tmp/t"}, {"XDG_DATA_HOME", "/x"}})), "/tmp/t");
  EXPECT_EQ(data_folder(env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/x/com.brenvask.tovel");
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  EXPECT_EQ(data_folder(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/com.brenvask.tovel");
  // With no variables at all, not even HOME, the result is an empty path.
  EXPECT_EQ(data_folder(env({})), "");
}

TEST(XdgDesktopEntry, RegistersLinksWithTheExecutableQuoted) {
  // The path holds a space, a quote, a dollar sign, a percent sign and a backslash. The expected
  // line shows the whole path in quotes, with the quote, the dollar sign and the backslash each
  // given a backslash, and then every backslash doubled again for the key-file string. The percent
  // sign is doubled.
  auto text = deep_link_entry_text("/opt/My Apps/to\"vel$1%\\bin");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/to\\\\\"vel\\\\$1%%\\\\\\\\bin\" %u\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/tovel;\n"), std::string::npos);
  // A newline in the path would start a new key, so the builder returns nothing.
  EXPECT_FALSE(deep_link_entry_text("/bad\npath"));
}

TEST(StackThread, TheDescriptionThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes; the body reads its own thread's actual stack size
  // through pthread_getattr_np.
  ASSERT_TRUE(platform::run_on_thread_with_stack(8u << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  // The check is at-least because the system may round the requested size up.
  EXPECT_GE(stack, 8u << 20);
  // An exception thrown in the body comes back out on the calling thread.
  EXPECT_THROW(platform::run_on_thread_with_stack(8u << 20, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  // A size the system cannot give makes creation fail rather than start with less.
  EXPECT_FALSE(platform::run_on_thread_with_stack(1, [] {}));
}

TEST(XdgAutostartEntry, CountsAnEntryTheDesktopSwitchedOffAsOff) {
  // Each row pairs an entry text with the state it should read as. Hidden=true or
  // X-GNOME-Autostart-enabled=false switches the entry off, and spaces around "=" and CRLF endings
  // are accepted. The last of two repeated keys wins, while comments, other groups and localized
  // keys are ignored. Text without a [Desktop Entry] group reads as off.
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
  // This uses the same escaping as the deep-link entry, with --hidden appended so that login start
  // passes the hidden flag.
  auto text = autostart_entry_text("/opt/My Apps/to\"vel$%\\x");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/to\\\\\"vel\\\\$%%\\\\\\\\x\" --hidden\n"), std::string::npos) << *text;
  // A freshly built entry must read as enabled.
  EXPECT_TRUE(autostart_entry_enabled(*text));
  // A newline could smuggle in a second Exec key; an empty path is refused as well.
  EXPECT_FALSE(autostart_entry_text("/tmp/a\nExec=evil"));
  EXPECT_FALSE(autostart_entry_text(""));
}

TEST(XdgFolders, FindTheAutostartFolder) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  EXPECT_EQ(xdg_autostart_folder(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), "/c/autostart");
  EXPECT_EQ(xdg_autostart_folder(env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})), "/h/.config/autostart");
  EXPECT_EQ(xdg_autostart_folder(env({})), "");
}

using XdgLoginItemTest = TempDir;

TEST_F(XdgLoginItemTest, AddsReadsAndRemovesTheEntry) {
  XdgLoginItem item(root / "autostart", "/usr/bin/tovel");
  // enabled() returns a bool on success or a sentence on failure; std::get throws if the sentence
  // comes back instead.
  EXPECT_EQ(std::get<bool>(item.enabled()), false);
  EXPECT_EQ(item.disable(), std::nullopt);  // nothing to remove is fine
  EXPECT_EQ(item.enable(), std::nullopt);
  EXPECT_EQ(std::get<bool>(item.enabled()), true);
  EXPECT_NE(read_text(item.entry_path()).find("Exec=\"/usr/bin/tovel\" --hidden\n"), std::string::npos);
  // enable must leave no .tmp file beside the entry.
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
  // A plain file in the folder's place makes creating the autostart folder fail.
  std::ofstream(root / "autostart") << "a file where the folder belongs";
  XdgLoginItem blocked(root / "autostart", "/usr/bin/tovel");
  auto error = blocked.enable();
  ASSERT_TRUE(error);
  // rfind(prefix, 0) == 0 checks that the message begins with the prefix; the message must also
  // end with a full stop.
  EXPECT_EQ(error->rfind("Tovel could not add its login start entry: ", 0), 0u) << *error;
  EXPECT_EQ(error->back(), '.');
  EXPECT_EQ(std::get<bool>(blocked.enabled()), false);

  // An empty folder, which is what the autostart-folder lookup gives with no environment, makes
  // enabled() return a sentence instead of false.
  XdgLoginItem nowhere("", "/usr/bin/tovel");
  EXPECT_EQ(std::get<std::string>(nowhere.enabled()),
            "Tovel cannot find the folder for programs that start at sign-in.");

  if (geteuid() != 0) {  // root reads and writes through any permission bits
    fs::create_directories(root / "locked");
    XdgLoginItem locked(root / "locked", "/usr/bin/tovel");
    ASSERT_EQ(locked.enable(), std::nullopt);
    // Mode 0500 takes away write permission on the folder, so the entry cannot be removed and
    // disable must return an error. Mode 0700 gives write permission back so that TearDown can
    // delete the tree.
    chmod((root / "locked").c_str(), 0500);
    EXPECT_TRUE(locked.disable());
    chmod((root / "locked").c_str(), 0700);
  }
}

}  // namespace
}  // namespace tovel::linux_os
