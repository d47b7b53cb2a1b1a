#include "platform/win32/tray.hpp"

#include <shellapi.h>

#include <algorithm>

#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kClassName[] = L"com.brenvask.tovel.tray-window";

// Copies text into a fixed field of NOTIFYICONDATAW, cut to fit with room for the NUL.
template <std::size_t N>
void fill(wchar_t (&field)[N], const std::wstring& text) {
  const auto n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = L'\0';
}

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

}  // namespace

BuiltMenu build_menu(const std::vector<platform::MenuItem>& items) {
  BuiltMenu out;
  out.menu = CreatePopupMenu();
  UINT command = 0;
  for (const auto& item : items) {
    ++command;
    if (item.kind == platform::MenuItemKind::kSeparator) {
      AppendMenuW(out.menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    // An ampersand is a mnemonic marker in menu texts; doubled, it shows as itself.
    std::wstring text;
    for (wchar_t c : widen(item.text)) {
      text += c;
      if (c == L'&') text += L'&';
    }
    AppendMenuW(out.menu, MF_STRING, command, text.c_str());
    out.ids.emplace(command, item.id);
  }
  return out;
}

Win32Tray::Win32Tray(HICON icon) : icon_(icon) {}

Win32Tray::~Win32Tray() {
  if (shown_) {
    auto data = icon_data(window_);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (menu_.menu != nullptr) DestroyMenu(menu_.menu);
  if (window_ != nullptr) DestroyWindow(window_);
}

LRESULT CALLBACK Win32Tray::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == kIconMessage) {
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
        if (self->on_click_) self->on_click_();
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        self->show_menu();
        return 0;
    }
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    self->choose(LOWORD(wparam));
    return 0;
  }
  // The shell (Explorer) restarted: its tray forgot every icon, so the icon is added again.
  if (message == self->taskbar_created_ && self->created_) {
    self->add_icon();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void Win32Tray::create(const std::vector<platform::MenuItem>& items, const std::string& tooltip, Activated on_item,
                       Clicked on_click) {
  on_item_ = std::move(on_item);
  on_click_ = std::move(on_click);
  tooltip_ = widen(tooltip);
  menu_ = build_menu(items);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Tray::procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  // A top-level window that is never shown: unlike a message-only window it receives the
  // shell's broadcast when the taskbar comes back.
  window_ = CreateWindowExW(0, kClassName, L"Tovel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
  created_ = window_ != nullptr;
  if (created_) add_icon();
}

bool Win32Tray::add_icon() {
  auto data = icon_data(window_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = icon_;
  fill(data.szTip, tooltip_);
  shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (shown_) {
    // The current behaviour: clicks arrive as WM_CONTEXTMENU and the tooltip shows as set.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  return shown_;
}

void Win32Tray::set_tooltip(const std::string& text) {
  if (!created_) return;
  tooltip_ = widen(text);
  auto data = icon_data(window_);
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  fill(data.szTip, tooltip_);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32Tray::set_menu(const std::vector<platform::MenuItem>& items) {
  if (!created_) return;
  if (menu_.menu != nullptr) DestroyMenu(menu_.menu);
  menu_ = build_menu(items);
}

void Win32Tray::notify(const std::string& title, const std::string& body, bool silent) {
  if (!shown_) return;
  auto data = icon_data(window_);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON | (silent ? NIIF_NOSOUND : 0);
  data.hBalloonIcon = icon_;
  fill(data.szInfoTitle, widen(title));
  fill(data.szInfo, widen(body));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32Tray::choose(UINT command) {
  auto it = menu_.ids.find(command);
  if (it == menu_.ids.end() || !on_item_) return;
  // The callback may replace the menu; it gets its own copy of the id.
  const std::string id = it->second;
  on_item_(id);
}

void Win32Tray::show_menu() {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  TrackPopupMenuEx(menu_.menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr);
  PostMessageW(window_, WM_NULL, 0, 0);
}

}  // namespace tovel::win32
