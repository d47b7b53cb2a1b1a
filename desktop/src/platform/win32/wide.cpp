/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls and turns error codes into
 * trimmed system text; system_message relies on narrow, and last_error_message on system_message.
 */
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <cstdio>

namespace tovel::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, only measures: it returns the UTF-16 length, which
  // sizes the string that the second call fills.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate text, which is why LocalFree must
  // release it.
  if (text != nullptr) LocalFree(text);
  // A description ending in CR LF or spaces comes back without them.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error 0x%08lx", static_cast<unsigned long>(code));
    return fallback;
  }
  return narrow(message);
}

std::string last_error_message() { return system_message(GetLastError()); }

}  // namespace tovel::win32
