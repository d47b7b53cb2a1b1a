#include <windows.h>

#include <exception>

#include "platform/stack_thread.hpp"

namespace tovel::platform {

namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::exception_ptr error;
};

DWORD WINAPI thread_main(void* arg) {
  auto* w = static_cast<ThreadWork*>(arg);
  try {
    (*w->work)();
  } catch (...) {
    w->error = std::current_exception();
  }
  return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  ThreadWork w{&work, nullptr};
  // The stack is reserved at this size, not merely committed, so deep work cannot overflow it.
  HANDLE thread = CreateThread(nullptr, stack_bytes, thread_main, &w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (w.error) std::rethrow_exception(w.error);
  return true;
}

}  // namespace tovel::platform
