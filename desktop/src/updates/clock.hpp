#pragma once

#include <chrono>
#include <stop_token>

namespace tovel::updates {

using WallTime = std::chrono::system_clock::time_point;

// Time as the update loop sees it: the wall clock, which jumps when the machine sleeps or the
// user sets the clock, and waits, which do not count the time the machine was asleep. Injected
// so the loop's schedule is tested without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() = 0;
  // Waits; false when the stop was requested before the time was up.
  virtual bool sleep_for(std::chrono::seconds duration, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() override;
  bool sleep_for(std::chrono::seconds duration, std::stop_token stop) override;
};

}  // namespace tovel::updates
