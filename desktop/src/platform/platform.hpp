#pragma once

#include <functional>
#include <string>
#include <string_view>

// What the host needs of the operating system, behind interfaces free of any toolkit's or
// system's types, so that each system gets small backends of its own: on Linux, linux/ for what
// needs no toolkit (XDG entries and folders, login start, threads, the download mark, replacing
// the program) and gtk/ for the window, web view, tray, dialogs and notifications; fakes in the
// tests. The Windows pieces sit beside them in win32/.
namespace tovel::platform {

enum class Theme { kSystem, kLight, kDark };

// The main window and its web view.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Un-minimises, shows and focuses the window.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_theme(Theme theme) = 0;
  // False when the text is not a colour the system understands.
  virtual bool set_background(std::string_view css_colour) = 0;
};

// Stands in for the main window until it exists, for the services built before it: showing a
// window that is not there does nothing.
class MainWindowSlot final : public MainWindow {
 public:
  MainWindow* target = nullptr;
  void show() override {
    if (target) target->show();
  }
  void hide() override {
    if (target) target->hide();
  }
  void set_theme(Theme t) override {
    if (target) target->set_theme(t);
  }
  bool set_background(std::string_view c) override { return target && target->set_background(c); }
};

// Hands a URL to the system's default handler (the user's browser or mail program).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual bool open(const std::string& url) = 0;
};

// Runs work on the main thread, where the window and the web view live.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace tovel::platform
