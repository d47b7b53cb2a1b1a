#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

// The current user's registry hive (HKEY_CURRENT_USER), by path, with UTF-8 names and the
// system's own sentences for failures. Only what the backend needs: string and binary values.
namespace tovel::win32 {

struct RegistryError {
  std::string text;
};

// A string value (REG_SZ); nothing when the key or the value does not exist.
std::variant<std::optional<std::string>, RegistryError> read_user_string(const std::string& key,
                                                                         const std::string& name);
// A binary value (REG_BINARY); nothing when the key or the value does not exist.
std::variant<std::optional<std::vector<unsigned char>>, RegistryError> read_user_binary(const std::string& key,
                                                                                         const std::string& name);
// Creates the key when needed and sets the string value; an empty name is the key's default value.
std::optional<RegistryError> write_user_string(const std::string& key, const std::string& name,
                                               const std::string& value);
// Removing a value or key that does not exist succeeds.
std::optional<RegistryError> delete_user_value(const std::string& key, const std::string& name);

}  // namespace tovel::win32
