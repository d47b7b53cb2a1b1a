#pragma once

#include <functional>
#include <string>

namespace tovel::platform {

// A native dialog with one or two buttons. The text is one or two sentences; the buttons are
// given by their labels.
struct DialogRequest {
  std::string title;
  std::string text;
  std::string primary;    // the confirming button
  std::string secondary;  // empty: the dialog has only the primary button
};

// What the about box shows.
struct AboutInfo {
  std::string name;
  std::string version;
  std::string comment;
  std::string website;
};

// Native dialogs that do not block the event loop. Main thread only.
class Dialogs {
 public:
  // true when the primary button was chosen; false for the secondary button or a dismissal.
  using Answer = std::function<void(bool primary)>;

  virtual ~Dialogs() = default;
  virtual void ask(const DialogRequest& request, Answer answer) = 0;
  virtual void about(const AboutInfo& info) = 0;
};

}  // namespace tovel::platform
