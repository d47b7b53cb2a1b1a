#pragma once

#include <string>

#include "lib/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/tray.hpp"

namespace tovel::ringing {

// Makes an incoming call impossible to miss while the window is hidden or unfocused: the window
// comes forward and asks for the user's attention, and a system notification is posted. The ring
// sound itself is the page's. Main thread only.
class Ringing {
 public:
  Ringing(platform::MainWindow& window, platform::Attention& attention, platform::Notifier& notifier)
      : window_(window), attention_(attention), notifier_(notifier) {}

  void ring(const std::string& title, const std::string& body);
  // Withdraws the attention request; a notification already posted stays.
  void stop();

 private:
  platform::MainWindow& window_;
  platform::Attention& attention_;
  platform::Notifier& notifier_;
};

// ring and stop_ring: both answer at once; the work happens on the main thread.
void register_ringing_commands(CommandTable& commands, Ringing& ringing, platform::MainThread& main_thread);

}  // namespace tovel::ringing
