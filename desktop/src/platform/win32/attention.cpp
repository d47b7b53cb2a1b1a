#include "platform/win32/attention.hpp"

namespace tovel::win32 {

namespace {

void flash(HWND window, DWORD flags) {
  if (window == nullptr) return;
  FLASHWINFO info{};
  info.cbSize = sizeof info;
  info.hwnd = window;
  info.dwFlags = flags;
  FlashWindowEx(&info);
}

}  // namespace

// The caption and the taskbar button flash until the user brings the window forward.
void FlashAttention::request() { flash(window_, FLASHW_ALL | FLASHW_TIMERNOFG); }

void FlashAttention::withdraw() { flash(window_, FLASHW_STOP); }

}  // namespace tovel::win32
