/*
 * Tests the upload spool commands. spool_write stores pieces of a file under an id in the
 * upload-spool folder of the data folder, and spool_size, spool_read, spool_ids and spool_delete
 * read it back, list it and remove it. Each write gives the id and offset in headers; an offset
 * may not go past the current end, and offset 0 starts the file over. Every command checks ids by
 * the same rule, and a host without a data folder refuses the commands tried here.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "files/spool.hpp"
#include "host_services_host.hpp"

namespace tovel::files {
namespace {

using testing::ServicesHost;

struct SpoolTest : ::testing::Test {
  ServicesHost h;
  testing::Awaited write(const std::string& id, const std::string& offset, const Bytes& body) {
    RequestHeaders headers;
    if (!id.empty()) headers.add("x-tovel-id", id);
    if (!offset.empty()) headers.add("x-tovel-offset", offset);
    return h.raw("spool_write", body, headers);
  }
  Json size(const std::string& id) { return h.call("spool_size", {{"id", id}}).json(); }
};

// Bytes that depend on the seed and the position, so a read from the wrong place shows up.
Bytes piece(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

TEST_F(SpoolTest, PiecesTruncationAndRangedReads) {
  EXPECT_EQ(h.call("spool_ids").json(), Json::array());  // a fresh installation
  const auto a = piece(8 << 20, 1);
  const auto b = piece(8 << 20, 2);
  EXPECT_EQ(write("up-1", "0", a).json(), nullptr);
  // 8388608 is the size of a, so b follows straight on from its end.
  EXPECT_EQ(write("up-1", "8388608", b).json(), nullptr);
  EXPECT_EQ(size("up-1"), 16u << 20);
  // The range crosses the boundary with an exclusive end: the last three bytes of a and the first
  // two of b.
  auto read = h.call("spool_read", {{"id", "up-1"}, {"start", (8 << 20) - 3}, {"end", (8 << 20) + 2}}).bytes();
  EXPECT_EQ(read, Bytes({a[(8 << 20) - 3], a[(8 << 20) - 2], a[(8 << 20) - 1], b[0], b[1]}));
  // A start equal to the end reads nothing.
  EXPECT_EQ(h.call("spool_read", {{"id", "up-1"}, {"start", 5}, {"end", 5}}).bytes(), Bytes{});
  EXPECT_EQ(h.call("spool_read", {{"id", "up-1"}, {"start", 0}, {"end", (16 << 20) + 1}}).failure_text(),
            "This file is shorter than expected.");
  // A start past the end gets the same reply as an oversized read.
  EXPECT_EQ(h.call("spool_read", {{"id", "up-1"}, {"start", 6}, {"end", 5}}).failure_text(),
            "That is too much to read at once.");
  // The end here is past the file too, but the too-much reply wins, so the span limit is checked
  // before the file length.
  EXPECT_EQ(h.call("spool_read", {{"id", "up-1"}, {"start", 0}, {"end", (32 << 20) + 1}}).failure_text(),
            "That is too much to read at once.");
  // A piece in the middle overwrites what is there and keeps the rest.
  EXPECT_EQ(write("up-1", "1", Bytes{9, 9}).json(), nullptr);
  EXPECT_EQ(size("up-1"), 16u << 20);
  EXPECT_EQ(h.call("spool_read", {{"id", "up-1"}, {"start", 0}, {"end", 4}}).bytes(), Bytes({a[0], 9, 9, a[3]}));
  // Offset 0 starts the file over.
  EXPECT_EQ(write("up-1", "0", Bytes{7}).json(), nullptr);
  EXPECT_EQ(size("up-1"), 1u);
}

TEST_F(SpoolTest, GapsAndLimitsAreRefusedWithoutChangingTheFile) {
  write("f", "0", piece(8 << 20, 3)).json();
  // 16777216 would leave a gap after the 8 MiB written, so it is refused and the size stays the
  // same.
  EXPECT_EQ(write("f", "16777216", Bytes{1}).failure_text(), "Parts of this file arrived out of order.");
  EXPECT_EQ(size("f"), 8u << 20);
  EXPECT_EQ(write("never", "5", Bytes{1}).failure_text(), "Parts of this file arrived out of order.");
  EXPECT_EQ(size("never"), nullptr);  // a refused piece creates nothing
  // 2147483648 is over the limit, and so is the largest 64-bit value, which does not wrap round to
  // a small offset.
  EXPECT_EQ(write("f", "2147483648", Bytes{1}).failure_text(), "Files can be up to 2 GB.");
  EXPECT_EQ(write("f", "18446744073709551615", Bytes{1}).failure_text(), "Files can be up to 2 GB.");
  EXPECT_EQ(write("f", "", Bytes{1}).failure_text(), "Tovel could not read that file.");
  // A leading minus sign makes the offset unreadable.
  EXPECT_EQ(write("f", "-1", Bytes{1}).failure_text(), "Tovel could not read that file.");
  EXPECT_EQ(write("", "0", Bytes{1}).failure_text(), "That file is not in the upload queue.");
}

TEST_F(SpoolTest, TheIdRuleKeepsEveryCommandInsideTheFolder) {
  // Dots, slashes, underscores, the empty id, 65 characters and non-ASCII letters are refused by
  // all four commands.
  for (const std::string& id : std::vector<std::string>{"a.b", "../x", "a/b", "a_b", "", std::string(65, 'a'), "caf\xc3\xa9"}) {
    EXPECT_EQ(write(id.empty() ? "" : id, "0", Bytes{1}).failure_text(), "That file is not in the upload queue.") << id;
    EXPECT_EQ(h.call("spool_size", {{"id", id}}).failure_text(), "That file is not in the upload queue.") << id;
    EXPECT_EQ(h.call("spool_read", {{"id", id}, {"start", 0}, {"end", 0}}).failure_text(),
              "That file is not in the upload queue.");
    EXPECT_EQ(h.call("spool_delete", {{"id", id}}).failure_text(), "That file is not in the upload queue.");
  }
  // 64 characters is still a valid id.
  EXPECT_TRUE(is_spool_id(std::string(64, 'Z')));
  // The ../x id created nothing beside the spool folder.
  EXPECT_FALSE(std::filesystem::exists(h.data.path / "x"));
}

TEST_F(SpoolTest, ListingAndDeleting) {
  write("b-2", "0", Bytes{1}).json();
  write("B-1", "0", Bytes{1}).json();
  write("a", "0", Bytes{1}).json();
  // Files in the folder whose names break the id rule are left out of the listing.
  std::ofstream(h.data.path / "upload-spool" / ".stray") << "x";
  std::ofstream(h.data.path / "upload-spool" / "with.dot") << "x";
  // The listing is in byte order, so upper-case B-1 comes before a.
  EXPECT_EQ(h.call("spool_ids").json(), Json::array({"B-1", "a", "b-2"}));
  EXPECT_EQ(h.call("spool_delete", {{"id", "a"}}).json(), nullptr);
  // Deleting an id that is already gone still answers null.
  EXPECT_EQ(h.call("spool_delete", {{"id", "a"}}).json(), nullptr);
  // The size of a missing id is null rather than a failure, while a read of it fails.
  EXPECT_EQ(size("a"), nullptr);
  EXPECT_EQ(h.call("spool_read", {{"id", "a"}, {"start", 0}, {"end", 0}}).failure_text(),
            "This file is no longer on this device.");
}

TEST(SpoolWithoutDataFolder, EveryCommandSaysSo) {
  // Secrets are kept and the data folder is left out.
  ServicesHost h(true, false);
  EXPECT_EQ(h.call("spool_ids").failure_text(), "Tovel cannot find its data folder.");
  EXPECT_EQ(h.call("spool_size", {{"id", "a"}}).failure_text(), "Tovel cannot find its data folder.");
  EXPECT_EQ(h.raw("spool_write", Bytes{1}, RequestHeaders{{"x-tovel-id", "a"}, {"x-tovel-offset", "0"}}).failure_text(),
            "Tovel cannot find its data folder.");
}

}  // namespace
}  // namespace tovel::files
