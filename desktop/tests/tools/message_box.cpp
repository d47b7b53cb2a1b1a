// Finds the message box another program shows, prints its text and presses its default button,
// as a user reading and answering it would. Used by the Windows tests under Wine.
// usage: message_box TITLE SECONDS   prints the text; exits 0 when a box was answered, 2 when none
// appeared in time.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t class_name[64] = {};
  wchar_t title[256] = {};
  GetClassNameW(hwnd, class_name, 64);
  GetWindowTextW(hwnd, title, 256);
  // A message box is a dialog of the system's dialog class.
  if (std::wstring(class_name) == L"#32770" && search->title == title && IsWindowVisible(hwnd)) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fprintf(stderr, "usage: message_box TITLE SECONDS\n");
    return 64;
  }
  Search search{argv[1]};
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10) * 1000);
  while (search.found == nullptr && GetTickCount() < deadline) {
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) Sleep(100);
  }
  if (search.found == nullptr) return 2;
  // The message is the box's static text, whose control id is 0xFFFF in every message box.
  wchar_t text[1024] = {};
  GetDlgItemTextW(search.found, 0xFFFF, text, 1024);
  std::printf("%s\n", utf8(text).c_str());
  std::fflush(stdout);
  PostMessageW(search.found, WM_COMMAND, IDOK, 0);
  return 0;
}
