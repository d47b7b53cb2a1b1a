#include "updates/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace tovel::updates {

WallTime SystemClock::now() { return std::chrono::system_clock::now(); }

bool SystemClock::sleep_for(std::chrono::seconds duration, std::stop_token stop) {
  // A steady wait: on Linux the monotonic clock stands still while the machine sleeps, which is
  // what lets the loop notice a sleep as a gap in the wall clock.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace tovel::updates
