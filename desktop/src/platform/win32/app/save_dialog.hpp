#pragma once

#include <windows.h>

#include <functional>

#include "platform/native_services.hpp"
#include "platform/platform.hpp"

namespace tovel::win32 {

// The system's save dialog (IFileSaveDialog), owned by the main window. ask moves to the main
// thread; the dialog is modal to the window and runs its own message loop meanwhile, so the page
// and the commands keep going.
class Win32SaveDialog final : public platform::SaveDialog {
 public:
  Win32SaveDialog(platform::MainThread& main_thread, std::function<HWND()> owner)
      : main_thread_(main_thread), owner_(std::move(owner)) {}

  void ask(const std::string& suggested_name, std::function<void(platform::SaveChoice)> answer) override;

 private:
  platform::SaveChoice show(const std::string& suggested_name);

  platform::MainThread& main_thread_;
  std::function<HWND()> owner_;
};

}  // namespace tovel::win32
