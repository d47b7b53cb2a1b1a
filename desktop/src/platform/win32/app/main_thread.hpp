#pragma once

#include <windows.h>

#include <functional>

#include "platform/platform.hpp"

namespace tovel::win32 {

// Work handed to the main thread through a message-only window: post may be called from any
// thread, and the work runs in the main thread's message loop. Work posted after the window is
// gone is dropped.
class Win32MainThread final : public platform::MainThread {
 public:
  Win32MainThread();
  ~Win32MainThread() override;
  Win32MainThread(const Win32MainThread&) = delete;
  Win32MainThread& operator=(const Win32MainThread&) = delete;

  void post(std::function<void()> work) override;
  bool ready() const { return window_ != nullptr; }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  HWND window_ = nullptr;
};

// Hands a URL to the user's default handler (browser, mail program) through the shell.
class ShellOpener final : public platform::Opener {
 public:
  bool open(const std::string& url) override;
};

}  // namespace tovel::win32
