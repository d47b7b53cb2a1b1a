#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/host.hpp"
#include "lib/scheme_responses.hpp"
#include "lib/window_state.hpp"
#include "platform/platform.hpp"
#include "platform/win32/app/com_callback.hpp"
#include "platform/win32/app/webview2_api.hpp"

namespace tovel::win32 {

// The sentence a user meets when this computer has no WebView2 runtime to show Tovel in.
inline constexpr std::string_view kMissingRuntime =
    "Tovel needs the Microsoft Edge WebView2 Runtime; install it from Microsoft and start Tovel again.";

// The WebView2 loader, shipped as WebView2Loader.dll beside the program.
struct WebView2Loader {
  HMODULE module = nullptr;
  CreateCoreWebView2EnvironmentWithOptionsFn create_environment = nullptr;
  GetAvailableCoreWebView2BrowserVersionStringFn browser_version = nullptr;

  // Loads the DLL from the program's folder; false when it or its entry points are missing.
  bool load(const std::filesystem::path& folder);
  // The installed runtime's version; empty when no runtime is installed.
  std::wstring runtime_version() const;
};

struct WebViewSettings {
  std::filesystem::path data_folder;  // the web view's profile goes to its webview folder
  bool start_hidden = false;
  bool developer_tools = false;
  // When the window is closed: hide (with a tray to bring it back) or end the program.
  bool close_hides = false;
  // The web view could not be made (runtime failure); the sentence says why.
  std::function<void(const std::string&)> failed;
};

// The main window: a plain Win32 window with one WebView2 controller filling it. The client's
// files come from the asset scheme and commands go through the command scheme, both answered
// inside the process by the host's shared scheme code; navigations go through the host's rule.
// Main thread only, except post.
class WebViewWindow final : public platform::MainWindow {
 public:
  WebViewWindow(Host& host, platform::MainThread& main_thread, const WebView2Loader& loader,
                WebViewSettings settings);
  ~WebViewWindow() override;
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Creates the window and starts making the web view; false when the window cannot be made.
  bool create();

  void show() override;
  void hide() override;
  void set_theme(platform::Theme theme) override;
  bool set_background(std::string_view css_colour) override;

  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  HRESULT environment_created(HRESULT result, void* environment);
  HRESULT controller_created(HRESULT result, void* controller);
  void configure_view();
  HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
  void answer_command(Com<ICoreWebView2WebResourceRequestedEventArgs> args,
                      Com<ICoreWebView2WebResourceRequest> request);
  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const SchemeResponse& answer);
  void fit_view();
  void remember_geometry();

  Host& host_;
  platform::MainThread& main_thread_;
  const WebView2Loader& loader_;
  WebViewSettings settings_;
  HWND hwnd_ = nullptr;
  WindowStateFile state_file_;
  WindowGeometry geometry_;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> view_;
};

}  // namespace tovel::win32
