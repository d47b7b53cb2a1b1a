/*
 * Tests for the share command. `share_data_from` turns the command's JSON arguments into
 * `ShareData`, normalising the link and title and throwing `ArgumentError` with a sentence for bad
 * input. `ShareService` hands that data to a share sheet. Only the most recent request's data
 * stays offered, and a failed attempt drops the earlier offer as well.
 */
#include <gtest/gtest.h>

#include "life_fakes.hpp"
#include "share/share.hpp"
#include "test_support.hpp"

namespace tovel::share {
namespace {

// Wraps the JSON as arguments of the command "share" and normalises it, so each table row is a
// single JSON literal.
platform::ShareData data_of(const char* json) { return share_data_from(Args("share", Json::parse(json))); }

// An empty, whitespace-only or null link becomes no link, and an empty or blank title falls back
// to "Tovel". Text may be empty when a link is given, and no anchor is present unless one is
// passed.
TEST(ShareArguments, AreNormalised) {
  struct Case {
    const char* json;
    std::optional<std::string> url;
    std::string title;
  };
  const Case table[] = {
      {R"({"text":"hi"})", std::nullopt, "Tovel"},
      {R"({"text":"hi","url":"","title":""})", std::nullopt, "Tovel"},
      {R"({"text":"hi","url":" \t\n","title":"  \n"})", std::nullopt, "Tovel"},
      {R"({"text":"hi","url":null,"title":null})", std::nullopt, "Tovel"},
      // A link is passed on exactly as given, spaces and all; the title is trimmed.
      {R"({"text":"hi","url":" https://x.test/a ","title":"  Trip photos \t"})", " https://x.test/a ", "Trip photos"},
      {R"({"text":"","url":"tovel:chat/1","title":"T"})", "tovel:chat/1", "T"},
  };
  for (const auto& c : table) {
    auto d = data_of(c.json);
    EXPECT_EQ(d.url, c.url) << c.json;
    EXPECT_EQ(d.title, c.title) << c.json;
    EXPECT_FALSE(d.anchor) << c.json;
  }
  // Keys beyond x, y, width and height are ignored, and whole numbers such as y=2 count as
  // numbers.
  auto anchored = data_of(R"({"text":"t","anchor":{"x":1.5,"y":2,"width":30,"height":40,"extra":1}})");
  EXPECT_EQ(anchored.anchor, (platform::ShareAnchor{1.5, 2, 30, 40}));
}

// Each row pairs bad arguments with the exact sentence expected. An anchor missing a field, or
// holding a field as a string, gets the same sentence.
TEST(ShareArguments, RejectsWhatCannotBeShared) {
  const std::pair<const char*, const char*> table[] = {
      {R"({"url":"https://x.test"})", "The command share is missing its argument text."},
      {R"({"text":5})", "The argument text of the command share must be a text."},
      {R"({"text":"t","url":7})", "The argument url of the command share must be a text."},
      {R"({"text":"t","anchor":[1,2,3,4]})", "The argument anchor of the command share must be an object."},
      {R"({"text":"t","anchor":{"x":1,"y":2,"width":3}})",
       "The argument anchor of the command share must hold the numbers x, y, width and height."},
      {R"({"text":"t","anchor":{"x":"1","y":2,"width":3,"height":4}})",
       "The argument anchor of the command share must hold the numbers x, y, width and height."},
  };
  for (const auto& [json, text] : table) {
    try {
      data_of(json);
      // Reached only when parsing did not throw, which makes the row fail.
      ADD_FAILURE() << json;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.text(), text) << json;
    }
  }
}

TEST(ShareService, OffersOnlyTheLatestRequestsData) {
  testing::FakeShareSheet sheet;
  ShareService service(sheet);
  auto first = data_of(R"({"text":"first","url":"https://a.test"})");
  auto second = data_of(R"({"text":"second","anchor":{"x":1,"y":2,"width":3,"height":4}})");
  // Both shares succeed with `true`. The second one replaces the first as the data the sheet will
  // get when it next asks.
  EXPECT_EQ(std::get<Json>(service.share(first)), true);
  EXPECT_EQ(std::get<Json>(service.share(second)), true);
  // The sheet asks again later (for example a second target): only the second share answers.
  EXPECT_EQ(sheet.data_requested(), std::vector<platform::ShareData>{second});
  EXPECT_EQ(sheet.shown, 2);
  // The sheet is placed at the latest request's anchor.
  EXPECT_EQ(sheet.last_anchor, second.anchor);
}

TEST(ShareService, FailsPlainlyWithoutAWindowOrASheet) {
  testing::FakeShareSheet sheet;
  ShareService service(sheet);
  // A first successful share leaves a provider in place, so the later checks can show that
  // failures remove it.
  ASSERT_EQ(std::get<Json>(service.share(data_of(R"({"text":"a"})"))), true);
  sheet.open = false;
  EXPECT_EQ(std::get<Failure>(service.share(data_of(R"({"text":"b"})"))).text, "Tovel's window is not open.");
  sheet.open = true;
  sheet.refuse = "Tovel cannot open a share menu on this system.";
  EXPECT_EQ(std::get<Failure>(service.share(data_of(R"({"text":"c"})"))).text,
            "Tovel cannot open a share menu on this system.");
  // The earlier provider is gone either way, so the sheet never offers stale data.
  EXPECT_TRUE(sheet.data_requested().empty());
  // Only the first share reached the sheet. Neither the closed window nor the refusal counted as a
  // showing.
  EXPECT_EQ(sheet.shown, 1);
}

}  // namespace
}  // namespace tovel::share
