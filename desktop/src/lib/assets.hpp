#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovel {

// One file of the web client as compiled into the executable: Brotli-compressed bytes and the
// size they decompress to.
struct EmbeddedAsset {
  std::string_view path;  // absolute, e.g. "/index.html"
  const std::uint8_t* data;
  std::size_t compressed_size;
  std::size_t size;
};

struct AssetResponse {
  std::string path;  // the entry that answered
  std::string mime_type;
  std::vector<std::uint8_t> body;
};

// The read-only table of embedded files with the lookup the page's router relies on: a path that
// names no file falls back to the start page, so in-page routes survive a reload.
class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);

  // The table compiled into this executable.
  static AssetTable embedded();

  // P, then P + ".html", then P + "/index.html", then "/index.html"; null only when the table
  // has no start page either.
  const EmbeddedAsset* lookup(std::string_view path) const;
  // Looks up and decompresses; null when nothing answers or the stored bytes are damaged.
  std::optional<AssetResponse> serve(std::string_view path) const;

  std::size_t size() const { return index_.size(); }

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  std::unordered_map<std::string_view, const EmbeddedAsset*> index_;
};

// The MIME type that follows a file name's extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path);

// Decompresses a Brotli stream that must expand to exactly expected_size bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t expected_size);

}  // namespace tovel
