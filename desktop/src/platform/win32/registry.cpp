/*
 * Reads and writes values under HKEY_CURRENT_USER. Both readers share read_value, which asks
 * RegGetValueW first for the size and then for the bytes; the writers open or create the key on
 * each call. Not-found statuses mean absence for reads and success for deletion, and every other
 * failing status becomes a RegistryError with the system's sentence for it. Keys and names arrive
 * as UTF-8 and are widened for each call.
 */
#include "platform/win32/registry.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace {

// A missing key path and a missing value name both count as absence.
bool absent(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

RegistryError error_of(LSTATUS status) { return RegistryError{system_message(static_cast<std::uint32_t>(status))}; }

// Reads a value of one type into bytes; nothing when it does not exist.
std::variant<std::optional<std::vector<unsigned char>>, RegistryError> read_value(const std::string& key,
                                                                                   const std::string& name,
                                                                                   DWORD flags) {
  const auto wkey = widen(key);
  const auto wname = widen(name);
  DWORD size = 0;
  // This first call only asks for the size in bytes; flags restrict the value's type, so a value
  // of another type fails here rather than being read.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), flags, nullptr, nullptr, &size);
  if (absent(status)) return std::optional<std::vector<unsigned char>>();
  // The value may grow between the two calls; ask again with the larger size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return error_of(status);
    // Each attempt allocates the size the previous call reported; an ERROR_MORE_DATA status has
    // already updated size to the new need.
    std::vector<unsigned char> data(size);
    status = RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), flags, nullptr,
                          data.empty() ? nullptr : data.data(), &size);
    if (absent(status)) return std::optional<std::vector<unsigned char>>();
    if (status == ERROR_SUCCESS) {
      data.resize(size);
      return std::optional<std::vector<unsigned char>>(std::move(data));
    }
  }
  // After four attempts that each found the value larger than the buffer, the last status is the
  // error.
  return error_of(status);
}

}  // namespace

std::variant<std::optional<std::string>, RegistryError> read_user_string(const std::string& key,
                                                                         const std::string& name) {
  auto raw = read_value(key, name, RRF_RT_REG_SZ);
  if (auto* e = std::get_if<RegistryError>(&raw)) return *e;
  const auto& bytes = std::get<std::optional<std::vector<unsigned char>>>(raw);
  if (!bytes) return std::optional<std::string>();
  // The bytes are UTF-16 code units: a value "on" with its NUL is 6 bytes, giving three units, and
  // the loop below strips the NUL.
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
  // RegGetValueW always ends the string with a NUL, which is not part of the value.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return std::optional<std::string>(narrow(text));
}

std::variant<std::optional<std::vector<unsigned char>>, RegistryError> read_user_binary(const std::string& key,
                                                                                         const std::string& name) {
  return read_value(key, name, RRF_RT_REG_BINARY);
}

std::optional<RegistryError> write_user_string(const std::string& key, const std::string& name,
                                               const std::string& value) {
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return error_of(status);
  const auto wvalue = widen(value);
  status = RegSetValueExW(handle, name.empty() ? nullptr : widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wvalue.c_str()),
                          static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
  // The key is closed before the status is checked, so a failed write does not leave it open.
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return error_of(status);
  return std::nullopt;
}

std::optional<RegistryError> delete_user_value(const std::string& key, const std::string& name) {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str());
  if (status == ERROR_SUCCESS || absent(status)) return std::nullopt;
  return error_of(status);
}

}  // namespace tovel::win32
