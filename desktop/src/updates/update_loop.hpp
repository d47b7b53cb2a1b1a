#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "updates/clock.hpp"
#include "updates/updates.hpp"

namespace tovel::updates {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kTickInterval{300};

// The background loop: a check 20 seconds after start, then a wake every 300 seconds that checks
// again when Updates::tick_due() says so. Returns when the stop is requested.
void run_update_loop(Updates& updates, Clock& clock, std::stop_token stop);

// The threads the update check runs on, apart from the host's runtime because a download can
// take minutes: one for the background loop and one for interactive checks, which run in the
// order they were asked for. Destroying the runner cancels transfers and joins both threads.
class UpdateRunner {
 public:
  UpdateRunner(Updates& updates, Clock& clock, Transport& transport);
  ~UpdateRunner();
  UpdateRunner(const UpdateRunner&) = delete;
  UpdateRunner& operator=(const UpdateRunner&) = delete;

  void start_loop();
  void check_interactively();
  // Cancels transfers and joins the threads; later calls do nothing.
  void stop();

 private:
  void work(std::stop_token stop);

  Updates& updates_;
  Clock& clock_;
  Transport& transport_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  int queued_ = 0;
  bool stopped_ = false;
  std::jthread loop_;
  std::jthread worker_;
};

}  // namespace tovel::updates
