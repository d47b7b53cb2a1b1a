#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bridge.hpp"

namespace tovel {

// Named events between the host and the page. The host listens by name; the page pulls whatever
// was emitted since its last pull, as a list of {event, payload}, with one pending pull at a time.
class Events {
 public:
  // Events the page has not pulled yet are kept up to this count; older ones are dropped first.
  static constexpr std::size_t kMaxQueued = 256;

  using Listener = std::function<void(const Json& payload)>;
  using Pull = std::function<void(Json events)>;

  void listen(std::string name, Listener listener);
  // Calls the host's listeners for the name, then queues the event for the page.
  void emit(const std::string& name, Json payload);

  // A newer pull answers an older waiting one with an empty list, so a reloaded page never waits
  // behind a request of the page it replaced.
  void next(Pull pull);
  // The page went away: a waiting pull is answered with an empty list, so its request is finished
  // and released rather than left open forever.
  void page_gone();

 private:
  std::mutex mutex_;
  std::multimap<std::string, Listener> listeners_;
  std::deque<Json> queue_;
  Pull pending_;
};

}  // namespace tovel
