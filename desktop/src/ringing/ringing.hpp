#pragma once

#include <string>

#include "lib/bridge.hpp"
#include "platform/platform.hpp"
#include "platform/tray.hpp"

namespace tovel::ringing {

// Makes an incoming call impossible to miss while the window is hidden or unfocused: the window
// comes forward and asks for the user's attention, and a system notification is posted. The ring
// sound itself is the page's. A new message only posts the notification. Main thread only.
class Ringing {
 public:
  Ringing(platform::MainWindow& window, platform::Attention& attention, platform::Notifier& notifier)
      : window_(window), attention_(attention), notifier_(notifier) {}

  void ring(const std::string& title, const std::string& body);
  // Withdraws the attention request; a notification already posted stays.
  void stop();
  // A new message while the window is away: the notification alone, without bringing the window
  // forward. The page cannot use its own Notification API for this: the web view never grants it
  // to the app's pages, and a notification it posted would lack the program's identity and the
  // click that shows the window.
  void notify(const std::string& title, const std::string& body, bool silent) { notifier_.notify(title, body, silent); }

 private:
  platform::MainWindow& window_;
  platform::Attention& attention_;
  platform::Notifier& notifier_;
};

// ring, stop_ring and shell_notify: each answers at once; the work happens on the main thread.
void register_ringing_commands(CommandTable& commands, Ringing& ringing, platform::MainThread& main_thread);

}  // namespace tovel::ringing
