#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovel {

// The saved geometry of the main window. Visibility is deliberately not part of it, so a start
// with the window closed stays closed.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

// Reads and writes .window-state.json, keyed by window label so more windows can join later.
class WindowStateFile {
 public:
  explicit WindowStateFile(std::filesystem::path file) : file_(std::move(file)) {}

  // The saved geometry of a window, sizes raised to the window's minimum; empty when there is none
  // or the file is unreadable.
  std::optional<WindowGeometry> load(const std::string& label, int min_width, int min_height) const;
  // Writes through a temporary file and a rename, so a crash never leaves half a file.
  bool save(const std::string& label, const WindowGeometry& geometry) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tovel
