/*
 * Shared helpers for the desktop tests: brotli compression and byte conversion for test data,
 * temporary folders, reading whole files, a collector for a dispatch's outcomes, and fakes of the
 * main window and the link opener that record what they were asked to do.
 */
#pragma once

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/bridge.hpp"
#include "platform/platform.hpp"

namespace tovel::testing {

inline Bytes brotli(const std::string& text) {
  // The buffer starts at the encoder's worst-case size plus some slack. `n` passes that capacity
  // in and receives the compressed length, which the resize then keeps.
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t n = out.size();
  // The quality level is 5, with the default window and generic mode.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &n, out.data());
  out.resize(n);
  return out;
}

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A new, empty folder under the system's temporary folder; the caller removes it.
inline std::filesystem::path new_temp_folder(const std::string& prefix) {
  std::random_device random;
  // `create_directory` returns false when the path already exists, so the loop draws another
  // random suffix until it gets a folder nobody else made.
  for (;;) {
    auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(path)) return path;
  }
}

// The whole content of a file, or empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects the one outcome of a dispatch.
struct Capture {
  std::vector<Outcome> outcomes;
  Respond respond() {
    return [this](Outcome o) { outcomes.push_back(std::move(o)); };
  }
  // Returns a marker such as "<0 outcomes>" or "<not a failure>" instead of throwing, so a failed
  // comparison prints what actually arrived.
  std::string failure_text() const {
    if (outcomes.size() != 1) return "<" + std::to_string(outcomes.size()) + " outcomes>";
    auto* f = std::get_if<Failure>(&outcomes[0]);
    return f ? f->text : "<not a failure>";
  }
  // Throws when there is no outcome (via `at`) or when the first outcome is not JSON (via
  // `std::get`).
  Json json() const { return std::get<Json>(outcomes.at(0)); }
};

struct FakeWindow final : platform::MainWindow {
  int shown = 0;
  int hidden = 0;
  platform::Theme theme = platform::Theme::kSystem;
  std::string background;
  void show() override { ++shown; }
  void hide() override { ++hidden; }
  void set_theme(platform::Theme t) override { theme = t; }
  // Only text starting with '#' is accepted and stored. For example, "#fff" is kept, while "red"
  // or "" returns false and leaves the background unchanged.
  bool set_background(std::string_view c) override {
    if (c.empty() || c.front() != '#') return false;
    background = c;
    return true;
  }
};

struct FakeOpener final : platform::Opener {
  std::vector<std::string> opened;
  bool succeed = true;
  // The URL is recorded even when `succeed` is false, so tests can check what was attempted.
  bool open(const std::string& url) override {
    opened.push_back(url);
    return succeed;
  }
};

}  // namespace tovel::testing
