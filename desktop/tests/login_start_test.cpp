/*
 * Tests LoginStart against the fake login item. LoginStart turns login start on once per data
 * folder and records this in an autostart-default-applied marker file. Each test gets a fresh
 * temporary folder. The tests check that a user's choice also writes the marker, that a failed
 * default writes no marker so a later start retries, and that a marker that cannot be written
 * turns the choice into a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "life_fakes.hpp"
#include "login_start/login_start.hpp"
#include "test_support.hpp"

namespace tovel::login_start {
namespace {

namespace fs = std::filesystem;

using tovel::testing::read_text;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::new_temp_folder("tovel-autostart-");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

using AutostartMarker = TempDir;

TEST_F(AutostartMarker, TheDefaultIsAppliedOnceAndNeverOverridesAChoice) {
  testing::FakeLoginItem item;
  // The folder does not exist yet; writing the marker must create it.
  const auto data = root / "data";  // created on first need
  {
    LoginStart first(item, data);
    EXPECT_EQ(first.apply_default_once(), LoginStart::Default::kApplied);
    EXPECT_TRUE(item.present);
    EXPECT_EQ(read_text(data / "autostart-default-applied"), "1");
    // get and set return Json on success or a Failure; a successful set returns null JSON.
    EXPECT_EQ(std::get<Json>(first.get()), true);
    // The user switches it off.
    EXPECT_EQ(std::get<Json>(first.set(false)), nullptr);
    EXPECT_FALSE(item.present);
  }
  // Each later start sees the marker and leaves the user's "off" alone, so enables stays at the
  // single call the first default made.
  for (int restart = 0; restart < 3; ++restart) {
    LoginStart later(item, data);
    EXPECT_EQ(later.apply_default_once(), LoginStart::Default::kAlreadyApplied);
  }
  EXPECT_FALSE(item.present);
  EXPECT_EQ(item.enables, 1);
}

TEST_F(AutostartMarker, AFailedDefaultWritesNothingSoTheNextStartTriesAgain) {
  testing::FakeLoginItem item;
  item.fail = "The login start service is not running.";
  LoginStart a(item, root);
  EXPECT_EQ(a.apply_default_once(), LoginStart::Default::kFailed);
  EXPECT_FALSE(fs::exists(root / "autostart-default-applied"));
  // The commands pass the service's own sentence through and leave the marker alone.
  EXPECT_EQ(std::get<Failure>(a.get()).text, "The login start service is not running.");
  EXPECT_EQ(std::get<Failure>(a.set(true)).text, "The login start service is not running.");
  EXPECT_FALSE(fs::exists(root / "autostart-default-applied"));

  item.fail.reset();
  // A new LoginStart over the same folder applies the default, because the failure left no marker.
  EXPECT_EQ(LoginStart(item, root).apply_default_once(), LoginStart::Default::kApplied);
  EXPECT_TRUE(item.present);
}

TEST_F(AutostartMarker, AChoiceWritesTheMarkerEvenBeforeTheDefaultRan) {
  testing::FakeLoginItem item;
  LoginStart a(item, root / "new");
  EXPECT_EQ(std::get<Json>(a.set(false)), nullptr);
  EXPECT_TRUE(fs::exists(root / "new" / "autostart-default-applied"));
  EXPECT_EQ(a.apply_default_once(), LoginStart::Default::kAlreadyApplied);
  EXPECT_FALSE(item.present);
}

TEST_F(AutostartMarker, AMarkerThatCannotBeWrittenFailsTheChoice) {
  testing::FakeLoginItem item;
  // A file at the data folder's path makes writing the marker fail.
  std::ofstream(root / "file") << "x";  // the data folder's place is taken by a file
  LoginStart a(item, root / "file");
  auto out = a.set(true);
  ASSERT_TRUE(std::holds_alternative<Failure>(out));
  EXPECT_EQ(std::get<Failure>(out).text.rfind("Tovel changed its login start but could not remember the choice: ", 0), 0u);
  // While the marker still cannot be written, apply_default_once reports kFailed as well.
  EXPECT_EQ(a.apply_default_once(), LoginStart::Default::kFailed);
}

}  // namespace
}  // namespace tovel::login_start
