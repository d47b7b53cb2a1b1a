/*
 * Tests Channels, which queues bytes, JSON and end frames per channel id for a page to pull in
 * batches, and Events, which delivers named events to host listeners and to page pulls. Covers
 * order, end frames, waiting pulls, batch limits and back-pressure through when_writable. Also
 * covers closing everything, concurrent producers, malformed frames and the bound on queued
 * events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/channels.hpp"
#include "lib/events.hpp"

namespace tovel {
namespace {

// An ASSERT inside the lambda only returns from the lambda, so a bad batch or an unanswered pull
// leaves out empty.
std::vector<DecodedFrame> pull(Channels& ch, std::uint32_t id) {
  std::vector<DecodedFrame> out;
  ch.next(id, [&](Channels::PullResult r) {
    auto frames = decode_frames(std::get<ChannelBatch>(r));
    ASSERT_TRUE(frames);
    out = *frames;
  });
  return out;
}

std::string text(const DecodedFrame& f) { return std::string(f.payload.begin(), f.payload.end()); }

TEST(Channels, DeliversBytesAndJsonInOrderThenEnds) {
  Channels ch;
  const auto id = ch.open();
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(ch.send_bytes(id, {1, 2, 3}));
  // An empty send still yields a frame of its own, the second one checked below.
  EXPECT_TRUE(ch.send_bytes(id, {}));
  EXPECT_TRUE(ch.send_json(id, Json{{"end", true}}));
  ch.finish(id);
  // After finish, sends are refused. is_open turns false once the end frame has been pulled.
  EXPECT_FALSE(ch.send_bytes(id, {9}));  // nothing after the end

  auto frames = pull(ch, id);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, FrameKind::kBytes);
  EXPECT_EQ(frames[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(frames[1].payload, Bytes{});
  EXPECT_EQ(frames[2].kind, FrameKind::kJson);
  EXPECT_EQ(text(frames[2]), R"({"end":true})");
  EXPECT_EQ(frames[3].kind, FrameKind::kEnd);
  EXPECT_FALSE(ch.is_open(id));
}

TEST(Channels, AWaitingPullIsAnsweredByTheNextMessage) {
  Channels ch;
  const auto id = ch.open();
  std::vector<DecodedFrame> got;
  // With nothing queued the pull waits instead of answering, and a second pull on the same channel
  // fails at once.
  ch.next(id, [&](Channels::PullResult r) { got = *decode_frames(std::get<ChannelBatch>(r)); });
  EXPECT_TRUE(got.empty());
  {
    std::string failure;
    ch.next(id, [&](Channels::PullResult r) { failure = std::get<Failure>(r).text; });
    EXPECT_EQ(failure, "That channel is already being read.");
  }
  // The send answers the waiting pull within the same call.
  ch.send_bytes(id, {7});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Bytes{7});
}

TEST(Channels, UnknownIdsFailPlainly) {
  Channels ch;
  std::string failure;
  ch.next(42, [&](Channels::PullResult r) { failure = std::get<Failure>(r).text; });
  EXPECT_EQ(failure, "That channel is not open.");
  EXPECT_FALSE(ch.send_bytes(42, {1}));
  ch.close(42);  // nothing to close, nothing breaks
}

TEST(Channels, BatchesAreBoundedAndProducersWaitForTheReader) {
  Channels ch;
  const auto id = ch.open();
  const Bytes piece(1u << 20, 0xab);
  // Ten 1 MiB pieces queue 10 MiB, enough that when_writable does not fire until the reader drains
  // some.
  for (int i = 0; i < 10; ++i) ch.send_bytes(id, piece);
  EXPECT_EQ(ch.queued_bytes(id), 10u << 20);
  bool writable = false;
  ch.when_writable(id, [&] { writable = true; });
  EXPECT_FALSE(writable);

  std::size_t total = 0;
  int pulls = 0;
  while (total < (10u << 20)) {
    auto frames = pull(ch, id);
    std::size_t batch = 0;
    // Each frame costs its payload plus a 5-byte head, and a batch with its heads stays within
    // kBatchBytes.
    for (const auto& f : frames) batch += f.payload.size() + 5;
    EXPECT_LE(batch, Channels::kBatchBytes);
    for (const auto& f : frames) total += f.payload.size();
    ++pulls;
  }
  EXPECT_EQ(pulls, 4);  // three, three, three and one piece with their frame heads
  EXPECT_TRUE(writable);
}

TEST(Channels, ClosingByThePageStopsTheProducerAndAnswersAWaitingPull) {
  Channels ch;
  const auto id = ch.open();
  const auto other = ch.open();
  bool ended = false;
  ch.next(id, [&](Channels::PullResult r) {
    auto frames = decode_frames(std::get<ChannelBatch>(r));
    ended = frames && frames->size() == 1 && frames->front().kind == FrameKind::kEnd;
  });
  ch.send_bytes(other, Bytes(Channels::kHighWater, 1));
  bool released = false;
  ch.when_writable(other, [&] { released = true; });
  // close_all ends the waiting pull with a lone end frame, releases the blocked producer's
  // callback, and refuses later sends on both channels.
  ch.close_all();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(released);
  EXPECT_FALSE(ch.send_bytes(id, {1}));
  EXPECT_FALSE(ch.send_bytes(other, {1}));
}

TEST(Channels, ConcurrentProducersKeepEachChannelInOrder) {
  Channels ch;
  const auto a = ch.open();
  const auto b = ch.open();
  auto produce = [&](std::uint32_t id) {
    for (std::uint32_t i = 0; i < 2000; ++i) ch.send_json(id, Json(i));
    ch.finish(id);
  };
  // Two producers send at once while this thread reads a and then b. Each channel must still
  // deliver 0 to 1999 in order, followed by its end.
  std::thread ta(produce, a), tb(produce, b);
  for (auto id : {a, b}) {
    std::uint32_t expected = 0;
    bool ended = false;
    while (!ended) {
      std::vector<DecodedFrame> frames;
      std::atomic<bool> done{false};
      ch.next(id, [&](Channels::PullResult r) {
        frames = *decode_frames(std::get<ChannelBatch>(r));
        done = true;
      });
      while (!done) std::this_thread::yield();
      for (const auto& f : frames) {
        if (f.kind == FrameKind::kEnd) {
          ended = true;
        } else {
          EXPECT_EQ(text(f), std::to_string(expected++));
        }
      }
    }
    EXPECT_EQ(expected, 2000u);
  }
  ta.join();
  tb.join();
}

TEST(Frames, MalformedFramesAreRejected) {
  // Truncated or inconsistent frames are rejected, while no bytes at all decode to an empty list.
  EXPECT_FALSE(decode_frames(Bytes{0, 0, 0, 0}));
  EXPECT_FALSE(decode_frames(Bytes{0, 0, 0, 0, 2, 1}));
  EXPECT_FALSE(decode_frames(Bytes{3, 0, 0, 0, 0}));
  EXPECT_TRUE(decode_frames(Bytes{}));
}

TEST(Events, HostListenersAndThePageBothHearAnEvent) {
  Events ev;
  std::vector<Json> heard;
  ev.listen("deep-link://new-url", [&](const Json& p) { heard.push_back(p); });
  ev.emit("deep-link://new-url", Json::array({"tovel:chat/1"}));
  // Listeners hear only their own event name, but the page queue keeps every emitted event in
  // order.
  ev.emit("other", 5);
  ASSERT_EQ(heard.size(), 1u);
  Json pulled;
  ev.next([&](Json batch) { pulled = std::move(batch); });
  EXPECT_EQ(pulled, Json::parse(R"([{"event":"deep-link://new-url","payload":["tovel:chat/1"]},
                                    {"event":"other","payload":5}])"));
  // Nothing queued: the pull waits, and a newer pull releases it with an empty list.
  Json first = nullptr, second = nullptr;
  ev.next([&](Json b) { first = std::move(b); });
  EXPECT_TRUE(first.is_null());
  ev.next([&](Json b) { second = std::move(b); });
  EXPECT_EQ(first, Json::array());
  ev.emit("x", nullptr);
  EXPECT_EQ(second.size(), 1u);
  // A page that goes away gets its waiting pull finished, not abandoned.
  Json third = nullptr;
  ev.next([&](Json b) { third = std::move(b); });
  ev.page_gone();
  EXPECT_EQ(third, Json::array());
}

TEST(Events, TheQueueForAnAbsentPageIsBounded) {
  Events ev;
  for (int i = 0; i < 300; ++i) ev.emit("n", i);
  Json pulled;
  ev.next([&](Json b) { pulled = std::move(b); });
  // The page receives at most kMaxQueued events, and the final emit, 299, is still the last one.
  ASSERT_EQ(pulled.size(), Events::kMaxQueued);
  EXPECT_EQ(pulled.back()["payload"], 299);
}

}  // namespace
}  // namespace tovel
