#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One Tovel per user session on Windows. The first process owns a named mutex and a hidden
// message window; a later start finds the mutex taken, sends its arguments (the tovel: links it
// was opened with) to that window as one WM_COPYDATA message, and ends. The names derive from the
// application identifier, and live in the session's own namespace, so another user's Tovel on
// the same machine is a different instance.
namespace tovel::win32 {

// The arguments as one message: each one's UTF-8 bytes followed by a NUL.
std::string encode_arguments(const std::vector<std::string>& args);
// The reverse; nothing when the bytes are not a list of that form (no final NUL).
std::optional<std::vector<std::string>> decode_arguments(std::string_view bytes);

class SingleInstance {
 public:
  using Arguments = std::function<void(std::vector<std::string>)>;

  // Claims the instance for this process. Empty when another process of the session holds it
  // (or the mutex cannot be made, which the caller treats the same way only if hand_over works).
  static std::unique_ptr<SingleInstance> claim(std::string_view id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Creates the message window that receives later starts' arguments; on_arguments runs on the
  // thread that called listen, from its message loop. False when the window cannot be made.
  bool listen(Arguments on_arguments);

  // A later start: sends args to the first process's window, waiting up to timeout_ms for it to
  // appear (it may be starting at this very moment). False when no first process answered.
  static bool hand_over(std::string_view id, const std::vector<std::string>& args, unsigned timeout_ms = 5000);

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovel::win32
