#pragma once

#include <functional>
#include <string>
#include <vector>

// The tray icon, system notifications and the window's attention request, free of any toolkit's
// types. The host's own logic (src/tray) decides what they show; a backend only draws it.
namespace tovel::platform {

enum class MenuItemKind {
  kAction,     // an ordinary item; choosing it reports its id
  kSeparator,  // a line between groups; it has no id
  kAbout,      // the system's own about item (its text comes from the menu all the same)
};

struct MenuItem {
  std::string id;
  std::string text;
  MenuItemKind kind = MenuItemKind::kAction;

  bool operator==(const MenuItem&) const = default;
};

// The one tray icon of the process.
class Tray {
 public:
  using Activated = std::function<void(const std::string& item_id)>;
  // Called for a left click on the icon itself (not on the menu).
  using Clicked = std::function<void()>;

  virtual ~Tray() = default;
  // Creates the icon with its menu and tooltip. Main thread only.
  virtual void create(const std::vector<MenuItem>& items, const std::string& tooltip,
                      Activated on_item, Clicked on_click) = 0;
  // Both do nothing before create().
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_menu(const std::vector<MenuItem>& items) = 0;
};

// Posts system notifications. Main thread only. A silent one asks the system to post it without
// its sound: the user turned the app's sounds off, or chose no tone for that chat.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body, bool silent) = 0;
};

// The main window's request for the user's attention (a flashing taskbar button, an urgent
// window in the task list). Main thread only.
class Attention {
 public:
  virtual ~Attention() = default;
  virtual void request() = 0;
  virtual void withdraw() = 0;
};

// Ends the process the orderly way (the event loop stops, the teardown runs). Any thread.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual void quit() = 0;
};

}  // namespace tovel::platform
