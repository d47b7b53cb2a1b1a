#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "lib/bridge.hpp"

namespace tovel {

// What one pull of a channel hands to the page: the queued messages as frames. Frame layout: one
// byte of kind, the payload's length as a 32-bit big-endian number, then the payload. Bytes cross
// as they are, never as Base64. An end frame (empty) says the host has finished the channel and
// nothing follows; the channel is then gone.
enum class FrameKind : std::uint8_t { kBytes = 0, kJson = 1, kEnd = 2 };
using ChannelBatch = Bytes;

// Numbered one-way pipes from the host to the page. A producer (for example a network transfer
// on a worker thread) sends messages; the page pulls them in order with one pending pull per
// channel. Producers keep memory bounded by waiting for when_writable once queued_bytes passes
// the high-water mark.
class Channels {
 public:
  static constexpr std::size_t kBatchBytes = 4u << 20;
  static constexpr std::size_t kHighWater = 8u << 20;
  static constexpr std::size_t kLowWater = 2u << 20;

  using PullResult = std::variant<ChannelBatch, Failure>;
  using Pull = std::function<void(PullResult)>;

  std::uint32_t open();
  bool is_open(std::uint32_t id) const;

  // Producer side, any thread. False when the channel is gone (the page closed it or never opened
  // it), which tells the producer to stop.
  bool send_bytes(std::uint32_t id, Bytes bytes);
  bool send_json(std::uint32_t id, const Json& value);
  // Marks the end: once the page has pulled what is queued, the channel is removed.
  void finish(std::uint32_t id);
  std::size_t queued_bytes(std::uint32_t id) const;
  // Calls ready once, as soon as the queue is at or below the low-water mark or the channel is gone.
  void when_writable(std::uint32_t id, std::function<void()> ready);

  // Page side.
  void next(std::uint32_t id, Pull pull);
  void close(std::uint32_t id);
  // The page went away (reload or navigation): every channel ends, and waiting pulls are answered
  // as closed.
  void close_all();

 private:
  struct Channel {
    std::deque<std::pair<FrameKind, Bytes>> queue;
    std::size_t queued = 0;
    bool finished = false;
    Pull pending;
    std::vector<std::function<void()>> writable;
  };
  using Deferred = std::vector<std::function<void()>>;

  bool send(std::uint32_t id, FrameKind kind, Bytes payload);
  // Builds the next batch; removes the channel when it is finished and drained.
  ChannelBatch take_batch(std::map<std::uint32_t, Channel>::iterator it, Deferred& deferred);
  static void run(Deferred& deferred);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Channel> channels_;
  std::uint32_t next_id_ = 1;
};

// Splits a pulled batch back into messages; used by tests and by the fuzzer. Empty when the frames
// are malformed.
struct DecodedFrame {
  FrameKind kind;
  Bytes payload;
};
std::optional<std::vector<DecodedFrame>> decode_frames(const Bytes& frames);

}  // namespace tovel
