/*
 * Runs update checks on two threads of its own: one sleeps through the Clock and checks whenever
 * Updates::tick_due agrees, the other runs interactive checks one at a time from a queued count.
 * stop() cancels transfers before joining both threads.
 */
#include "updates/update_loop.hpp"

namespace tovel::updates {

void run_update_loop(Updates& updates, Clock& clock, std::stop_token stop) {
  if (!clock.sleep_for(kFirstCheckDelay, stop)) return;
  for (;;) {
    updates.check(Updates::Mode::kBackground);
    do {
      if (!clock.sleep_for(kTickInterval, stop)) return;
    } while (!updates.tick_due());
  }
}

UpdateRunner::UpdateRunner(Updates& updates, Clock& clock, Transport& transport)
    : updates_(updates), clock_(clock), transport_(transport) {}

UpdateRunner::~UpdateRunner() { stop(); }

void UpdateRunner::start_loop() {
  std::lock_guard lock(mutex_);
  if (stopped_ || loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { run_update_loop(updates_, clock_, stop); });
}

void UpdateRunner::check_interactively() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  ++queued_;
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  }
  wake_.notify_one();
}

void UpdateRunner::work(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Returns false once stop is requested, leaving any checks still counted in queued_ undone.
      if (!wake_.wait(lock, stop, [this] { return queued_ > 0; })) return;
      --queued_;
    }
    updates_.check(Updates::Mode::kInteractive);
  }
}

void UpdateRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelling first ends any get() blocked on the network, so the joins below do not wait out a
  // long download.
  transport_.cancel_all();
  loop_.request_stop();
  worker_.request_stop();
  if (loop_.joinable()) loop_.join();
  if (worker_.joinable()) worker_.join();
}

}  // namespace tovel::updates
