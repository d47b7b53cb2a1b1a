/*
 * Keeps one process per session. claim takes a named mutex and gives nothing when that mutex
 * already exists; listen then makes a message-only window; and hand_over, in a later process,
 * finds that window by class name and sends its arguments. The arguments travel as one WM_COPYDATA
 * payload, built by encode_arguments and checked by decode_arguments. The window procedure finds
 * its State through the window's user data and passes the arguments to on_arguments. State's
 * destructor releases the window, its class and the mutex.
 */
#include "platform/win32/single_instance.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace {

// Marks a WM_COPYDATA message as a hand-over of arguments ("TVLA").
constexpr ULONG_PTR kHandOver = 0x54564c41;

// The Local prefix puts the mutex in the session's namespace; both names derive only from id, so
// every process of the same application computes the same ones.
std::wstring mutex_name(std::string_view id) { return L"Local\\" + widen(id) + L".instance"; }
std::wstring class_name(std::string_view id) { return widen(id) + L".instance-window"; }

}  // namespace

std::string encode_arguments(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<std::vector<std::string>> decode_arguments(std::string_view bytes) {
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  // Past this check the bytes end in a NUL, so every find below succeeds: "a\0bc\0" gives {"a",
  // "bc"} and "\0" gives one empty argument.
  if (bytes.back() != '\0') return std::nullopt;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct SingleInstance::State {
  HANDLE mutex = nullptr;
  std::wstring window_class;
  HWND window = nullptr;
  Arguments on_arguments;

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      // lpCreateParams is the State pointer that listen passes to CreateWindowExW; messages before
      // WM_NCCREATE find no state and go to the default procedure.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_COPYDATA && state != nullptr) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // FALSE is the answer hand_over reads as not accepted, so the sender keeps trying until its
      // deadline.
      if (data->dwData != kHandOver) return FALSE;
      auto args = decode_arguments(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
      // A message that is not a list of arguments is answered as not understood.
      if (!args) return FALSE;
      if (state->on_arguments) state->on_arguments(std::move(*args));
      return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  ~State() {
    if (window != nullptr) DestroyWindow(window);
    if (!window_class.empty()) UnregisterClassW(window_class.c_str(), GetModuleHandleW(nullptr));
    if (mutex != nullptr) CloseHandle(mutex);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string_view id) {
  auto state = std::make_unique<State>();
  state->mutex = CreateMutexW(nullptr, FALSE, mutex_name(id).c_str());
  // Returning here destroys state, which closes only this process's handle; the mutex lives on for
  // the process that created it.
  if (state->mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  state->window_class = class_name(id);
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

bool SingleInstance::listen(Arguments on_arguments) {
  state_->on_arguments = std::move(on_arguments);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &State::procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = state_->window_class.c_str();
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // A message-only window: never shown, but found by its class and able to receive messages.
  state_->window = CreateWindowExW(0, state_->window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, state_.get());
  return state_->window != nullptr;
}

bool SingleInstance::hand_over(std::string_view id, const std::vector<std::string>& args, unsigned timeout_ms) {
  const auto name = class_name(id);
  const auto payload = encode_arguments(args);
  COPYDATASTRUCT data{};
  data.dwData = kHandOver;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = const_cast<char*>(payload.data());
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    // HWND_MESSAGE limits the search to message-only windows, where listen's window lives.
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, name.c_str(), nullptr)) {
      // The first process may bring its window forward; Windows allows that only when asked.
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      AllowSetForegroundWindow(owner);
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                              timeout_ms, &answer) != 0 && answer == TRUE) {
        return true;
      }
    }
    if (GetTickCount64() >= deadline) return false;
    // The first process may not have called listen yet, so the search repeats every 50 ms until
    // the deadline.
    Sleep(50);
  }
}

}  // namespace tovel::win32
