/*
 * Tests AssetTable's path lookup order and its refusal of damaged data, brotli_decompress on bad
 * and empty input, and mime_type_for by extension.
 */
#include <gtest/gtest.h>

#include "lib/assets.hpp"
#include "test_support.hpp"

namespace tovel {
namespace {

using testing::brotli;

// Builds brotli-compressed entries; data pointers are filled in only in table(), once every blob
// has been added.
struct Fixture {
  std::vector<Bytes> blobs;
  std::vector<EmbeddedAsset> entries;
  void add(std::string_view path, const std::string& text) {
    blobs.push_back(brotli(text));
    // Each entry gets both the compressed blob's length and the original text's length.
    entries.push_back({path, nullptr, blobs.back().size(), text.size()});
  }
  AssetTable table() {
    for (size_t i = 0; i < entries.size(); ++i) entries[i].data = blobs[i].data();
    return AssetTable(entries);
  }
};

TEST(AssetTable, LooksUpInFourSteps) {
  Fixture f;
  f.blobs.reserve(8);
  f.add("/index.html", "start");
  f.add("/about.html", "about");
  f.add("/docs/index.html", "docs");
  f.add("/assets/app-1a2b.js", "js");
  f.add("/sw.js", "sw");
  auto table = f.table();

  struct Case {
    const char* request;
    const char* answered_by;
  } cases[] = {
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js"},  // the entry itself
      {"/about", "/about.html"},                       // + ".html"
      {"/docs", "/docs/index.html"},                   // + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/chats/42/thread", "/index.html"},  // an in-page route
      {"/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = table.serve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.answered_by) << c.request;
  }
  auto js = table.serve("/sw.js");
  // The body comes back decompressed to the original text.
  EXPECT_EQ(std::string(js->body.begin(), js->body.end()), "sw");
  EXPECT_EQ(js->mime_type, "text/javascript");
}

TEST(AssetTable, WithoutStartPageNothingAnswers) {
  Fixture f;
  f.add("/a.js", "a");
  EXPECT_FALSE(f.table().serve("/route"));
}

TEST(AssetTable, DamagedOrMisSizedDataIsRefused) {
  Fixture f;
  f.add("/index.html", "start page");
  f.entries[0].size = 3;  // the table claims a different size than the data decodes to
  EXPECT_FALSE(f.table().serve("/"));

  Bytes garbage{1, 2, 3, 4, 5};
  // Bytes that are not brotli fail to decode, but an empty stream with an expected size of 0
  // decodes to empty bytes rather than failing.
  EXPECT_FALSE(brotli_decompress(garbage, 5));
  auto empty = brotli("");
  EXPECT_EQ(brotli_decompress(empty, 0), Bytes{});
}

TEST(MimeTypes, FollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/x.JS", "text/javascript"},
      {"/a.css", "text/css"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/assets/crypto.wasm", "application/wasm"},
      {"/icon.svg", "image/svg+xml"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/sounds/ring.mp3", "audio/mpeg"},
      {"/cmaps/x.bcmap", "application/octet-stream"},
      {"/dir.with.dot/noext", "application/octet-stream"},
  };
  // Extension matching ignores case, as in .JS. An unknown or absent extension gives
  // application/octet-stream, even with a dot in a directory name.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tovel
