/*
 * Keeps each window's geometry in one JSON object keyed by window label. load validates every
 * field and returns nothing when the size is missing. save merges the new entry into any valid
 * object already on disk, so other labels survive, then swaps the file in by renaming.
 */
#include "lib/window_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace tovel {

using Json = nlohmann::json;

std::optional<WindowGeometry> WindowStateFile::load(const std::string& label, int min_width,
                                                    int min_height) const {
  std::ifstream in(file_);
  if (!in) return std::nullopt;
  // The parse throws no exception: a malformed file gives a discarded value, and load returns
  // nothing.
  Json all = Json::parse(in, nullptr, false);
  if (all.is_discarded() || !all.is_object() || !all.contains(label)) return std::nullopt;
  const Json& j = all[label];
  if (!j.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // Values outside ±100000 count as missing, which also keeps the cast to int in range.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
  };
  auto flag = [&](const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  auto w = integer("width");
  auto h = integer("height");
  if (!w || !h) return std::nullopt;
  WindowGeometry g;
  g.width = std::max(*w, min_width);
  g.height = std::max(*h, min_height);
  g.x = integer("x");
  g.y = integer("y");
  // A position needs both coordinates; if only one is present, both are dropped.
  if (!g.x || !g.y) g.x = g.y = std::nullopt;
  g.maximized = flag("maximized", false);
  g.decorated = flag("decorated", true);
  g.fullscreen = flag("fullscreen", false);
  return g;
}

bool WindowStateFile::save(const std::string& label, const WindowGeometry& g) const {
  Json all = Json::object();
  if (std::ifstream in(file_); in) {
    Json old = Json::parse(in, nullptr, false);
    // A missing or malformed old file leaves an empty object, so a corrupt file is replaced rather
    // than blocking the save.
    if (!old.is_discarded() && old.is_object()) all = std::move(old);
  }
  Json j{{"width", g.width},       {"height", g.height},       {"maximized", g.maximized},
         {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
  if (g.x && g.y) {
    j["x"] = *g.x;
    j["y"] = *g.y;
  }
  all[label] = std::move(j);
  std::error_code ec;
  // This error is ignored; if the folder cannot be made, the write below fails and save returns
  // false.
  std::filesystem::create_directories(file_.parent_path(), ec);
  const auto tmp = file_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << all.dump(2);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, file_, ec);
  return !ec;
}

}  // namespace tovel
