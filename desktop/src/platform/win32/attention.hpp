#pragma once

#include <windows.h>

#include "platform/tray.hpp"

namespace tovel::win32 {

// The main window's attention request on Windows: its taskbar button flashes until the window
// comes to the foreground or the request is withdrawn.
class FlashAttention final : public platform::Attention {
 public:
  explicit FlashAttention(HWND window) : window_(window) {}
  void request() override;
  void withdraw() override;

 private:
  HWND window_;
};

}  // namespace tovel::win32
