/*
 * Queues named events for the page and hands them over through at most one parked pull, while also
 * calling host listeners registered by name. All state sits under one mutex, but listeners and
 * pulls are called only after it is released. That lets them call back into Events without
 * deadlocking on the non-recursive mutex.
 */
#include "lib/events.hpp"

namespace tovel {

namespace {

Json drain(std::deque<Json>& queue) {
  Json out = Json::array();
  for (auto& e : queue) out.push_back(std::move(e));
  queue.clear();
  return out;
}

}  // namespace

void Events::listen(std::string name, Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::move(name), std::move(listener));
}

void Events::emit(const std::string& name, Json payload) {
  std::vector<Listener> host;
  Pull pull;
  Json batch;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = listeners_.equal_range(name);
    for (auto it = first; it != last; ++it) host.push_back(it->second);
    queue_.push_back(Json{{"event", name}, {"payload", payload}});
    while (queue_.size() > kMaxQueued) queue_.pop_front();
    if (pending_) {
      pull = std::move(pending_);
      pending_ = nullptr;
      // A waiting pull takes the whole queue, this event included, so the event is never delivered
      // to the page twice.
      batch = drain(queue_);
    }
  }
  for (auto& l : host) l(payload);
  if (pull) pull(std::move(batch));
}

void Events::next(Pull pull) {
  Pull replaced;
  Json batch;
  {
    std::lock_guard lock(mutex_);
    replaced = std::move(pending_);
    pending_ = nullptr;
    if (queue_.empty()) {
      pending_ = std::move(pull);
      pull = nullptr;
    } else {
      batch = drain(queue_);
    }
  }
  // The displaced pull is answered before the new one, both outside the lock.
  if (replaced) replaced(Json::array());
  if (pull) pull(std::move(batch));
}

void Events::page_gone() {
  Pull pull;
  {
    std::lock_guard lock(mutex_);
    pull = std::move(pending_);
    pending_ = nullptr;
  }
  if (pull) pull(Json::array());
}

}  // namespace tovel
