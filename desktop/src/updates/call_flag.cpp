/*
 * Registers the set_in_call command, which passes the inCall argument straight to Updates and
 * answers with null.
 */
#include "updates/call_flag.hpp"

namespace tovel::updates {

void register_call_flag_command(CommandTable& commands, Updates& updates) {
  commands.add("set_in_call", Payload::kNamed, [&updates](const Invocation&, const Args& args, Respond respond) {
    updates.set_in_call(args.boolean("inCall"));
    respond(Json(nullptr));
  });
}

}  // namespace tovel::updates
