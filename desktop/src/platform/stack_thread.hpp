#pragma once

#include <cstddef>
#include <functional>

// A thread with a stack of a chosen size, for work too deep for the main thread's stack (the
// embedded tables are built on one at start-up). Each system provides it (linux/ with POSIX
// threads).
namespace tovel::platform {

// Runs work on a new thread with the given stack size and waits for it. False when the thread
// could not be created with that stack; an exception thrown by work is passed on to the caller.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tovel::platform
