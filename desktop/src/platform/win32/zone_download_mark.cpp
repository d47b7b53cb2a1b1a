/*
 * Marks a saved file as downloaded by writing kZoneIdentifier into its Zone.Identifier stream,
 * after checking that the file's volume supports named streams.
 */
#include "platform/win32/zone_download_mark.hpp"

#include <windows.h>

#include <vector>

namespace tovel::win32 {

bool volume_has_named_streams(const std::filesystem::path& path) {
  std::vector<wchar_t> root(MAX_PATH + 1);
  const auto absolute = std::filesystem::absolute(path);
  if (!GetVolumePathNameW(absolute.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_NAMED_STREAMS) != 0;
}

void ZoneDownloadMark::mark(const std::filesystem::path& file) {
  if (!volume_has_named_streams(file)) return;
  const std::wstring stream = file.wstring() + L":Zone.Identifier";
  const HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;  // failing is harmless: the file is kept either way
  DWORD written = 0;
  WriteFile(h, kZoneIdentifier.data(), static_cast<DWORD>(kZoneIdentifier.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace tovel::win32
