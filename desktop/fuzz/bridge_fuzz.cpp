// Feeds arbitrary command names, argument bodies and header values through the bridge's decoders
// and a representative command table: nothing may crash, and every invocation gets one outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/bridge.hpp"
#include "lib/channels.hpp"
#include "lib/headers.hpp"

using namespace tovel;

// Builds four named-argument commands and one raw-body command. Each handler reads its arguments
// through the Args or header accessors, which the random bodies and header values exercise.
static CommandTable make_table() {
  CommandTable t;
  t.add("save_finish", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
    r(Json{{"id", a.text("id")}, {"size", a.u64("size")}});
  });
  t.add("share", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
    a.text("text");
    a.optional_text("url");
    a.optional_text("title");
    a.optional_object("anchor");
    r(Json(true));
  });
  t.add("set_unread", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
    r(Json(a.u32("count")));
  });
  t.add("autostart_set", Payload::kNamed, [](const Invocation&, const Args& a, Respond r) {
    r(Json(a.boolean("on")));
  });
  t.add("save_write", Payload::kRaw, [](const Invocation& inv, const Args&, Respond r) {
    auto id = inv.headers.text("x-tovel-save");
    auto offset = inv.headers.decimal("x-tovel-offset");
    // Both headers are filled from the same fuzzed text, so this covers the missing, malformed and
    // valid cases of each.
    if (!id || !offset) return r(failure("Tovel could not read that file."));
    r(Json(nullptr));
  });
  return t;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandTable table = make_table();
  // An input needs at least one byte to choose the command and one for the split.
  if (size < 2) return 0;
  // First byte picks the command, the next splits header value from body.
  static const char* names[] = {"save_finish", "share", "set_unread", "autostart_set", "save_write",
                                "unknown"};
  // Byte 0 mod 6 picks a name. Index 5, "unknown", is never registered, so dispatching an
  // unregistered command is also covered.
  const std::string name = names[data[0] % 6];
  // The split is capped by the bytes left. For example, data[1] = 200 with size 10 gives a split
  // of 8 and an empty body.
  const std::size_t split = std::min<std::size_t>(data[1], size - 2);
  const std::string header(reinterpret_cast<const char*>(data + 2), split);
  Bytes body(data + 2 + split, data + size);

  // These decoders run only to catch crashes, and their results are ignored.
  parse_decimal(header);
  decode_frames(body);
  RequestHeaders headers{{"x-tovel-save", header}, {"x-tovel-offset", header}};
  int outcomes = 0;
  table.dispatch({name, std::move(body), headers}, [&](Outcome) { ++outcomes; });
  // Every dispatch must call the respond callback exactly once. Calling it zero times or twice
  // aborts.
  if (outcomes != 1) std::abort();
  return 0;
}
