#pragma once

#include "lib/bridge.hpp"
#include "updates/updates.hpp"

namespace tovel::updates {

// set_in_call: the call flag that holds an update restart back until the call ends.
void register_call_flag_command(CommandTable& commands, Updates& updates);

}  // namespace tovel::updates
