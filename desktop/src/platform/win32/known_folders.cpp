/*
 * Finds the data folder, the program's own path and single environment variables through wide
 * Windows calls, turning their text to and from UTF-8. Each gives an empty path or nothing when
 * the system cannot answer.
 */
#include "platform/win32/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "lib/app_identity.hpp"
#include "platform/win32/wide.hpp"

namespace tovel::win32 {

std::optional<std::string> environment(const char* name) {
  const auto wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // A count of 0 (a failure, or an empty value) gives nothing; a count of at least n means the
  // value grew between the two calls.
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  return narrow(value);
}

std::filesystem::path data_folder() {
  if (auto v = environment("TOVEL_DATA_DIR"); v && !v->empty()) return std::filesystem::path(widen(*v));
  PWSTR roaming = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming);
  std::filesystem::path base = SUCCEEDED(hr) && roaming != nullptr ? std::filesystem::path(roaming) : std::filesystem::path();
  CoTaskMemFree(roaming);
  if (base.empty()) return {};
  return base / widen(identity::kAppId);
}

std::filesystem::path own_executable() {
  // Paths may be longer than MAX_PATH; grow the buffer until the whole name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    // Starting at MAX_PATH (260) and doubling, the buffer tries 520, 1040 and so on up to 33280
    // characters; a name still cut off at that size gives an empty path.
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tovel::win32
