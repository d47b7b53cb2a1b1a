/*
 * Carries work from any thread to the thread that built Win32MainThread, by posting a boxed
 * function to a message-only window whose procedure unboxes, runs and frees it.
 */
#include "platform/win32/app/main_thread.hpp"

#include <shellapi.h>

#include <memory>

#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace {
constexpr UINT kWork = WM_APP + 1;
constexpr wchar_t kClass[] = L"TovelMainThread";
}  // namespace

Win32MainThread::Win32MainThread() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  // HWND_MESSAGE gives a window that is never shown; it belongs to the constructing thread, so
  // that thread's message loop runs the work.
  window_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

Win32MainThread::~Win32MainThread() {
  if (window_ == nullptr) return;
  // Work still queued is freed without running: the objects it would touch are going away.
  MSG msg;
  // Only this window's kWork messages are taken, so each queued box is freed once.
  while (PeekMessageW(&msg, window_, kWork, kWork, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DestroyWindow(window_);
}

void Win32MainThread::post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // When there is no window or the post fails, the box is freed here, since no message will carry
  // it.
  if (window_ == nullptr || !PostMessageW(window_, kWork, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

LRESULT CALLBACK Win32MainThread::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWork) {
    // The unique_ptr frees the box even when the work throws.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool ShellOpener::open(const std::string& url) {
  const auto wide = widen(url);
  // ShellExecute reports success as a value above 32.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace tovel::win32
