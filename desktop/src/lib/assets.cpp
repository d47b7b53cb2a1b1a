/*
 * Serves the web client from a table of Brotli-compressed files built into the executable. The
 * constructor indexes entries by path, and lookup resolves a request path through a chain of
 * fallbacks that ends at the start page. serve then decompresses the chosen entry and labels it
 * with a MIME type taken from that entry's own path. The table keeps pointers into the entries and
 * string views of their paths, so the entries must outlive it.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "lib/text.hpp"

namespace tovel {

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) {
  index_.reserve(entries.size());
  // emplace keeps the first entry when two entries share a path.
  for (const auto& e : entries) index_.emplace(e.path, &e);
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : it->second;
}

const EmbeddedAsset* AssetTable::lookup(std::string_view path) const {
  std::string p(path);
  // A relative path gets a leading slash, so "docs" is tried as "/docs", "/docs.html",
  // "/docs/index.html" and finally "/index.html". An empty path becomes "/".
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (const auto* e = find(p)) return e;
  if (const auto* e = find(p + ".html")) return e;
  // A trailing slash is not doubled: "/a/" probes "/a/index.html".
  const std::string dir = p.back() == '/' ? p : p + "/";
  if (const auto* e = find(dir + "index.html")) return e;
  return find("/index.html");
}

std::optional<AssetResponse> AssetTable::serve(std::string_view path) const {
  const auto* e = lookup(path);
  if (e == nullptr) return std::nullopt;
  auto body = brotli_decompress({e->data, e->compressed_size}, e->size);
  if (!body) return std::nullopt;
  // Path and type come from the entry that answered. A fallback to the start page is therefore
  // reported as "/index.html" with text/html, not as the requested path.
  return AssetResponse{std::string(e->path), std::string(mime_type_for(e->path)),
                       std::move(*body)};
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension, and
  // "/a.tar.gz" yields "gz", which is unknown.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // A trailing dot leaves an empty extension, which matches no entry and falls through to
  // octet-stream.
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t expected_size) {
  std::vector<std::uint8_t> out(expected_size);
  std::size_t out_size = expected_size;
  // An empty file compresses to a stream that still has to be decoded, so there is no shortcut.
  const auto r = BrotliDecoderDecompress(data.size(), data.data(), &out_size, out.data());
  // out_size goes in as the buffer size and comes back as the bytes written. A stream longer than
  // expected_size makes the decoder fail, and a shorter one fails the size comparison.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) return std::nullopt;
  return out;
}

}  // namespace tovel
