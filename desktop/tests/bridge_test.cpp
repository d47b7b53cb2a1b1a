/*
 * Tests request header reading and CommandTable dispatch. Header values with non-ASCII bytes, DEL
 * or NUL count as missing, and decimals accept only digits with one optional plus. Dispatch
 * matches names exactly and decodes named JSON arguments, with messages naming both the command
 * and the key. It passes raw bodies through unchanged and gives each invocation exactly one
 * outcome, whatever the handler does.
 */
#include <gtest/gtest.h>

#include "lib/bridge.hpp"
#include "lib/headers.hpp"
#include "test_support.hpp"

namespace tovel {
namespace {

using testing::bytes_of;
using testing::Capture;

TEST(Headers, ValuesWithBytesOutsideVisibleAsciiCountAsMissing) {
  RequestHeaders h{{"X-Tovel-Id", "abc\tdef"},
                   {"x-tovel-save", "caf\xc3\xa9"},
                   {"x-tovel-offset", "12\x7f"},
                   {"x-nul", std::string("a\0b", 3)},
                   {"x-empty", ""}};
  // A tab is accepted, unlike the UTF-8 é, DEL and embedded NUL below. An empty value counts as
  // present, not missing.
  EXPECT_EQ(h.text("x-tovel-id"), "abc\tdef");  // names compare case-insensitively
  EXPECT_FALSE(h.text("x-tovel-save"));
  EXPECT_FALSE(h.text("x-tovel-offset"));
  EXPECT_FALSE(h.text("x-nul"));
  EXPECT_EQ(h.text("x-empty"), "");
  EXPECT_FALSE(h.text("x-absent"));
}

TEST(Headers, DecimalsAreUnsigned64BitWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
  // decimal applies both rules: the plus is accepted, and a 0xff byte makes the header count as
  // missing.
  RequestHeaders h{{"x-tovel-offset", "+8388608"}, {"x-bad", "8\xff"}};
  EXPECT_EQ(h.decimal("x-tovel-offset"), 8388608u);
  EXPECT_FALSE(h.decimal("x-bad"));
}

// The handlers echo their decoded arguments, so each test reads decoding results from the
// response. call sends an invocation with no headers and captures its outcomes.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    table.add("set_unread", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
      r(Json(a.u32("count")));
    });
    table.add("share", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
      // url becomes "-" when absent or null, and anchor reports only whether an object was given.
      r(Json{{"text", a.text("text")}, {"url", a.optional_text("url").value_or("-")},
             {"anchor", a.optional_object("anchor").has_value()}});
    });
    table.add("save_finish", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
      r(Json{{"id", a.text("id")}, {"size", a.u64("size")}, {"on", a.value("on")}});
    });
    table.add("autostart_set", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
      r(Json(a.boolean("on")));
    });
    // The raw handler returns the body reversed, which shows it received every byte exactly.
    table.add("spool_write", Payload::kRaw, [](const Invocation& inv, const Args&, Respond r) {
      r(Bytes(inv.body.rbegin(), inv.body.rend()));
    });
  }
  Capture call(std::string name, std::string body) {
    Capture c;
    table.dispatch({std::move(name), bytes_of(body), {}}, c.respond());
    return c;
  }
  CommandTable table;
};

TEST_F(Dispatch, MatchesNamesExactly) {
  EXPECT_EQ(call("set_unread", R"({"count":3})").json(), 3);
  EXPECT_EQ(call("Set_Unread", "{}").failure_text(), "Tovel has no command called Set_Unread.");
  // Unprintable characters in an unknown name appear as "?", and an empty name as "(no name)".
  EXPECT_EQ(call("nope\n\x01", "{}").failure_text(), "Tovel has no command called nope??.");
  EXPECT_EQ(call("", "{}").failure_text(), "Tovel has no command called (no name).");
}

TEST_F(Dispatch, DecodingFailuresNameTheCommandAndTheKey) {
  struct Case {
    const char* command;
    const char* body;
    const char* text;
  } cases[] = {
      {"set_unread", "{}", "The command set_unread is missing its argument count."},
      {"set_unread", R"({"count":null})", "The command set_unread is missing its argument count."},
      {"set_unread", R"({"count":"3"})",
       "The argument count of the command set_unread must be a whole number from 0 to 4294967295."},
      {"set_unread", R"({"count":-1})",
       "The argument count of the command set_unread must be a whole number from 0 to 4294967295."},
      {"set_unread", R"({"count":4294967296})",
       "The argument count of the command set_unread must be a whole number from 0 to 4294967295."},
      {"set_unread", R"({"count":1.5})",
       "The argument count of the command set_unread must be a whole number from 0 to 4294967295."},
      {"save_finish", R"({"id":"a","size":-2})",
       "The argument size of the command save_finish must be a whole number that is not negative."},
      {"save_finish", R"({"id":7,"size":1})",
       "The argument id of the command save_finish must be a text."},
      {"autostart_set", R"({"on":"yes"})",
       "The argument on of the command autostart_set must be true or false."},
      {"share", R"({"text":"t","anchor":[1,2]})",
       "The argument anchor of the command share must be an object."},
      {"share", R"({"text":"t","url":5})", "The argument url of the command share must be a text."},
      {"set_unread", "{\"count\":", "Tovel could not read the arguments of the command set_unread."},
      {"set_unread", "[1]", "Tovel could not read the arguments of the command set_unread."},
      {"set_unread", "\"x\"", "Tovel could not read the arguments of the command set_unread."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.body).failure_text(), c.text) << c.command << " " << c.body;
  }
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndOptionalKeysMayBeNull) {
  // Unknown keys are ignored, and null for the optional url counts as absent.
  auto r = call("share", R"({"text":"hi","url":null,"title":"x","unknown":[1]})").json();
  EXPECT_EQ(r, (Json{{"text", "hi"}, {"url", "-"}, {"anchor", false}}));
  // u64 accepts 2^64−1, which u32 refuses.
  EXPECT_EQ(call("save_finish", R"({"id":"a","size":18446744073709551615})").json()["size"],
            18446744073709551615ull);
}

TEST_F(Dispatch, RawBodiesReachTheCommandUntouched) {
  Capture c;
  Bytes body{0, 255, 1, 254, '{'};
  table.dispatch({"spool_write", body, {{"x-tovel-id", "a"}}}, c.respond());
  EXPECT_EQ(std::get<Bytes>(c.outcomes.at(0)), (Bytes{'{', 254, 1, 255, 0}));
}

TEST_F(Dispatch, ExactlyOneOutcomeWhateverTheHandlerDoes) {
  // Answering twice keeps only the first answer. Throwing before answering becomes a failure that
  // names the command, and throwing after answering adds no second outcome.
  table.add("twice", Payload::kNamed, [](const Invocation&, const Args&, Respond r) {
    r(Json(1));
    r(Json(2));
  });
  table.add("throws", Payload::kNamed, [](const Invocation&, const Args&, Respond) {
    throw std::runtime_error("boom");
  });
  table.add("answers_then_throws", Payload::kNamed, [](const Invocation&, const Args&, Respond r) {
    r(Json(1));
    throw std::runtime_error("boom");
  });
  auto twice = call("twice", "");
  ASSERT_EQ(twice.outcomes.size(), 1u);
  EXPECT_EQ(twice.json(), 1);
  EXPECT_EQ(call("throws", "").failure_text(), "Tovel could not complete the command throws.");
  EXPECT_EQ(call("answers_then_throws", "").outcomes.size(), 1u);
}

}  // namespace
}  // namespace tovel
