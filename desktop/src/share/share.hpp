#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lib/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/share_sheet.hpp"

namespace tovel::share {

inline constexpr std::string_view kWindowNotOpen = "Tovel's window is not open.";
inline constexpr std::string_view kShareMenuClosed = "The share menu closed.";

// Reads and normalises the arguments of `share`: a blank link counts as absent, the title is
// trimmed and defaults to "Tovel". Throws ArgumentError for a missing text or an anchor that is
// not four finite numbers.
platform::ShareData share_data_from(const Args& args);

// Shows the share sheet for the main window. Only the latest request's data is ever offered:
// the provider of the previous share is removed before a new one is registered. Main thread only,
// which is also what keeps the remembered token to one thread.
class ShareService {
 public:
  explicit ShareService(platform::ShareSheet& sheet) : sheet_(sheet) {}

  Outcome share(const platform::ShareData& data);

 private:
  platform::ShareSheet& sheet_;
  std::optional<platform::ShareSheet::Token> last_;
};

// share: runs on the main thread and answers exactly once, also when the main thread drops the
// work without running it (the process is ending: "The share menu closed.").
void register_share_command(CommandTable& commands, ShareService& service, platform::MainThread& main_thread);

}  // namespace tovel::share
