#pragma once

namespace tovel {
class CommandTable;
class Host;
}  // namespace tovel

namespace tovel::files {

// Registers the save pipeline (save_begin, save_write, save_finish, save_abort) and the upload
// spool (spool_write, spool_size, spool_read, spool_delete, spool_ids). File work runs in order
// on one strand of the runtime, never on the main thread.
void register_file_commands(CommandTable& table, Host& host);

}  // namespace tovel::files
