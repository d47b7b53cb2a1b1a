/*
 * Keeps per-channel message queues between producer threads and the page, all under one mutex.
 * send queues a frame and, if a pull is waiting, hands it a batch at once; next either takes a
 * batch or parks the pull. finish marks the end, and take_batch appends the end frame and erases
 * the channel once a finished queue drains. Pull callbacks and writable waiters are gathered into
 * a Deferred list under the lock and run after it is released, so they may call back into Channels
 * without deadlocking.
 */
#include "lib/channels.hpp"

namespace tovel {

namespace {

// A 300-byte payload gets the header bytes kind, 00, 00, 01, 2C, followed by the payload.
void append_frame(Bytes& out, FrameKind kind, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

void Channels::run(Deferred& deferred) {
  for (auto& f : deferred) f();
}

std::uint32_t Channels::open() {
  std::lock_guard lock(mutex_);
  // Zero is never an id, so a page that forgot to open a channel is caught.
  while (next_id_ == 0 || channels_.contains(next_id_)) ++next_id_;
  const auto id = next_id_++;
  channels_.emplace(id, Channel{});
  return id;
}

bool Channels::is_open(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  return channels_.contains(id);
}

bool Channels::send_bytes(std::uint32_t id, Bytes bytes) {
  return send(id, FrameKind::kBytes, std::move(bytes));
}

bool Channels::send_json(std::uint32_t id, const Json& value) {
  const auto text = value.dump();
  return send(id, FrameKind::kJson, Bytes(text.begin(), text.end()));
}

bool Channels::send(std::uint32_t id, FrameKind kind, Bytes payload) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    // False covers both a missing channel and one already marked finished.
    if (it == channels_.end() || it->second.finished) return false;
    it->second.queued += payload.size();
    it->second.queue.emplace_back(kind, std::move(payload));
    // A pull is parked only while the queue is empty, so this batch is built from the frame just
    // added.
    if (it->second.pending) {
      auto pull = std::move(it->second.pending);
      it->second.pending = nullptr;
      auto batch = take_batch(it, deferred);
      deferred.push_back([pull = std::move(pull), batch = std::move(batch)]() mutable {
        pull(std::move(batch));
      });
    }
  }
  run(deferred);
  return true;
}

void Channels::finish(std::uint32_t id) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    it->second.finished = true;
    // A parked pull means the queue is empty, so it gets a batch holding only the end frame, and
    // the channel is erased. Without a parked pull, the channel stays until the next pull drains
    // it.
    if (it->second.pending && it->second.queue.empty()) {
      auto pull = std::move(it->second.pending);
      it->second.pending = nullptr;
      auto batch = take_batch(it, deferred);
      deferred.push_back([pull = std::move(pull), batch = std::move(batch)]() mutable {
        pull(std::move(batch));
      });
    }
  }
  run(deferred);
}

std::size_t Channels::queued_bytes(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  // An unknown or removed channel reports 0.
  return it == channels_.end() ? 0 : it->second.queued;
}

void Channels::when_writable(std::uint32_t id, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    // The waiter is stored only while more than kLowWater bytes are queued. Otherwise, or when the
    // channel is gone, ready runs at once outside the lock.
    if (it != channels_.end() && it->second.queued > kLowWater) {
      it->second.writable.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

ChannelBatch Channels::take_batch(std::map<std::uint32_t, Channel>::iterator it,
                                  Deferred& deferred) {
  auto& ch = it->second;
  // Size the batch first so its bytes are copied once, not again on every growth.
  std::size_t size = 0;
  for (const auto& [kind, payload] : ch.queue) {
    // The first frame is always taken, even above kBatchBytes, so one large message never gets
    // stuck. With 3 MiB then 2 MiB queued, the second frame ends the batch and waits for the next
    // pull.
    if (size != 0 && size + 5 + payload.size() > kBatchBytes) break;
    size += 5 + payload.size();
  }
  ChannelBatch batch;
  batch.reserve(size + 5);
  while (!ch.queue.empty() && (batch.empty() || batch.size() < kBatchBytes)) {
    auto& [kind, payload] = ch.queue.front();
    if (!batch.empty() && batch.size() + payload.size() > kBatchBytes) break;
    append_frame(batch, kind, payload);
    ch.queued -= payload.size();
    ch.queue.pop_front();
  }
  // Waiters are released once draining brings the queue to kLowWater or below.
  if (ch.queued <= kLowWater && !ch.writable.empty()) {
    for (auto& f : ch.writable) deferred.push_back(std::move(f));
    ch.writable.clear();
  }
  // The end frame follows the data in the same batch, and removing the channel makes later sends
  // return false.
  if (ch.finished && ch.queue.empty()) {
    append_frame(batch, FrameKind::kEnd, {});
    for (auto& f : ch.writable) deferred.push_back(std::move(f));
    channels_.erase(it);
  }
  return batch;
}

void Channels::next(std::uint32_t id, Pull pull) {
  Deferred deferred;
  PullResult result;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) {
      result = Failure{"That channel is not open."};
    } else if (it->second.pending) {
      result = Failure{"That channel is already being read."};
    } else if (it->second.queue.empty() && !it->second.finished) {
      it->second.pending = std::move(pull);
      return;
    } else {
      result = take_batch(it, deferred);
    }
  }
  run(deferred);
  // The pull is answered outside the lock, after any released waiters have run.
  pull(std::move(result));
}

void Channels::close(std::uint32_t id) {
  Deferred deferred;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    if (it->second.pending) {
      // A parked pull is answered with a lone end frame. Queued data not yet pulled is dropped
      // along with the channel.
      deferred.push_back([pull = std::move(it->second.pending)] {
        ChannelBatch end;
        append_frame(end, FrameKind::kEnd, {});
        pull(std::move(end));
      });
    }
    for (auto& f : it->second.writable) deferred.push_back(std::move(f));
    channels_.erase(it);
  }
  run(deferred);
}

void Channels::close_all() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, _] : channels_) ids.push_back(id);
  }
  // close takes the lock itself, so the ids are copied first; a channel opened after the copy
  // stays open.
  for (auto id : ids) close(id);
}

std::optional<std::vector<DecodedFrame>> decode_frames(const Bytes& frames) {
  std::vector<DecodedFrame> out;
  std::size_t pos = 0;
  while (pos < frames.size()) {
    // Each frame needs a 5-byte header. An empty input yields an empty list rather than no result.
    if (frames.size() - pos < 5) return std::nullopt;
    const auto kind = frames[pos];
    if (kind > 2) return std::nullopt;
    const std::size_t n = (std::size_t{frames[pos + 1]} << 24) | (std::size_t{frames[pos + 2]} << 16) |
                          (std::size_t{frames[pos + 3]} << 8) | std::size_t{frames[pos + 4]};
    pos += 5;
    // Comparing with the bytes left, rather than adding n to pos, keeps the check free of
    // overflow.
    if (frames.size() - pos < n) return std::nullopt;
    out.push_back({static_cast<FrameKind>(kind),
                   Bytes(frames.begin() + static_cast<std::ptrdiff_t>(pos),
                         frames.begin() + static_cast<std::ptrdiff_t>(pos + n))});
    pos += n;
  }
  return out;
}

}  // namespace tovel
