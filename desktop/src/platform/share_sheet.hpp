#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovel::platform {

// The on-screen rectangle of the control the user clicked, in the page's coordinates.
struct ShareAnchor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const ShareAnchor&) const = default;
};

// What one share offers, already normalised: the title is never empty, the link is absent rather
// than blank.
struct ShareData {
  std::string text;
  std::optional<std::string> url;
  std::string title;
  std::optional<ShareAnchor> anchor;

  bool operator==(const ShareData&) const = default;
};

// The system's share sheet for the main window. The sheet asks the program for its data through
// a provider registered on the window; the host's logic (src/share) keeps only the latest one.
// Main thread only.
class ShareSheet {
 public:
  using Token = std::uint64_t;

  virtual ~ShareSheet() = default;
  virtual bool window_open() = 0;
  // Registers a provider that answers every data request of the sheet with this data; the token
  // removes it again. A failure is the system's sentence.
  virtual std::variant<Token, std::string> add_provider(const ShareData& data) = 0;
  virtual void remove_provider(Token token) = 0;
  // Empty when the sheet was shown, else the system's sentence.
  virtual std::optional<std::string> show(const std::optional<ShareAnchor>& anchor) = 0;
};

}  // namespace tovel::platform
