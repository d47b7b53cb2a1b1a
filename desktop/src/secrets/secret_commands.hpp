#pragma once

#include <string_view>

namespace tovel {
class CommandTable;
class Host;
}  // namespace tovel

namespace tovel::secrets {

inline constexpr std::string_view kKeyNotAllowed = "That keychain name is not allowed.";
inline constexpr std::string_view kNoStore = "Tovel could not reach the system keyring.";

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_secret_key(std::string_view key);

// The store's own description as a sentence the page can show.
std::string store_failure_text(std::string_view store_text);

// Registers secret_get, secret_set and secret_delete. The store is reached off the main thread,
// in the order the page asked.
void register_secret_commands(CommandTable& table, Host& host);

}  // namespace tovel::secrets
