#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/tray.hpp"

// The tray icon on Windows (Shell_NotifyIcon), its menu, and notifications shown as the icon's
// balloon, which current Windows turns into a toast of the program. The icon belongs to a hidden
// window of its own that receives the icon's clicks, the menu's choices and the shell's restart
// message. Main thread only, like the interfaces it implements.
namespace tovel::win32 {

// A menu model as a Windows popup menu: command ids count from 1 in item order; the second
// value maps each command id back to its item id.
struct BuiltMenu {
  HMENU menu = nullptr;
  std::map<UINT, std::string> ids;
};
BuiltMenu build_menu(const std::vector<platform::MenuItem>& items);

class Win32Tray final : public platform::Tray, public platform::Notifier {
 public:
  explicit Win32Tray(HICON icon);
  ~Win32Tray() override;
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  void create(const std::vector<platform::MenuItem>& items, const std::string& tooltip, Activated on_item,
              Clicked on_click) override;
  void set_tooltip(const std::string& text) override;
  void set_menu(const std::vector<platform::MenuItem>& items) override;
  void notify(const std::string& title, const std::string& body, bool silent) override;

  // Whether the shell accepted the icon (false before create, or when no shell takes icons).
  bool shown() const { return shown_; }
  HWND window() const { return window_; }
  // What a choice of the menu's command id does; the window procedure calls it.
  void choose(UINT command);

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  bool add_icon();
  void show_menu();

  HICON icon_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  bool created_ = false;
  bool shown_ = false;
  std::wstring tooltip_;
  BuiltMenu menu_;
  Activated on_item_;
  Clicked on_click_;
};

}  // namespace tovel::win32
