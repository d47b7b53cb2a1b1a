/*
 * Runs work on a new thread with the requested stack size and waits for it, so the caller blocks
 * just as with a direct call. An exception thrown by work is caught on that thread and rethrown in
 * the caller.
 */
#include <pthread.h>

#include <exception>

#include "platform/stack_thread.hpp"

namespace tovel::platform {

namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* w = static_cast<ThreadWork*>(arg);
  try {
    (*w->work)();
  } catch (...) {
    w->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadWork w{&work, nullptr};
  pthread_t thread;
  // When the system refuses the stack size or the thread, false is returned and work never runs.
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &w) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_join(thread, nullptr);
  if (w.error) std::rethrow_exception(w.error);
  return true;
}

}  // namespace tovel::platform
