#include "platform/win32/app/win32_app.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "lib/app_identity.hpp"
#include "lib/launch.hpp"
#include "platform/win32/app/main_thread.hpp"
#include "platform/win32/app/save_dialog.hpp"
#include "platform/win32/app/webview_window.hpp"
#include "platform/win32/credential_store.hpp"
#include "platform/win32/known_folders.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/url_scheme.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/zone_download_mark.hpp"

namespace tovel::win32 {

namespace {

namespace id = identity;

// The program's arguments in UTF-8, from the wide command line (the narrow one loses every
// character outside the system's code page).
std::vector<std::string> arguments() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// A start-up failure: on the error stream for whoever started the program from a console, and
// in a message box for the user, since a program with windows has no console of its own.
void tell(std::string_view sentence) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(sentence.size()), sentence.data());
  std::fflush(stderr);
  MessageBoxW(nullptr, widen(sentence).c_str(), widen(id::kProductName).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace

int run(Description description) {
  // WebView2 and the shell's dialogs live in a single-threaded apartment on the main thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) {
    tell("Tovel could not start");
    return 1;
  }
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const auto args = arguments();
  const LaunchOptions launch = parse_launch_args(args);

  // A later start hands its arguments to the running Tovel, which shows its window, and ends.
  auto instance = SingleInstance::claim(id::kAppId);
  if (!instance) {
    const bool handed = SingleInstance::hand_over(id::kAppId, args);
    CoUninitialize();
    return handed ? 0 : 1;
  }

  WebView2Loader loader;
  const auto executable = own_executable();
  if (executable.empty() || !loader.load(executable.parent_path())) {
    tell("Tovel could not start");
    CoUninitialize();
    return 1;
  }
  if (loader.runtime_version().empty()) {
    tell(kMissingRuntime);
    CoUninitialize();
    return 1;
  }

  int status = 0;
  try {
    const auto data = data_folder();
    if (data.empty()) throw std::runtime_error("no data folder");
    std::filesystem::create_directories(data);

    Win32MainThread main_thread;
    if (!main_thread.ready()) throw std::runtime_error("no message window");
    platform::MainWindowSlot window_slot;
    ShellOpener opener;
    CredentialStore secrets{std::string(id::kAppId)};
    ZoneDownloadMark download_mark;
    std::unique_ptr<WebViewWindow> window;
    Win32SaveDialog save_dialog(main_thread, [&window]() -> HWND { return window ? window->hwnd() : nullptr; });
    HostPlatform platform{window_slot, opener};
    platform.save_dialog = &save_dialog;
    platform.secrets = &secrets;
    platform.download_mark = &download_mark;
    platform.data_folder = data;
    auto host = std::make_unique<Host>(std::move(description), launch, platform);

    // Registering the link scheme may fail under a locked-down profile; Tovel still runs.
    if (register_url_scheme(id::kDeepLinkScheme, narrow(executable.wstring()))) {
      std::fprintf(stderr, "Tovel could not register itself for tovel: links.\n");
    }
    instance->listen([&host](std::vector<std::string> later) {
      if (host) host->second_launch(later);
    });

    std::optional<std::string> web_view_failure;
    WebViewSettings settings;
    settings.data_folder = data;
    settings.start_hidden = launch.hidden;
    settings.developer_tools = environment("TOVEL_DEVTOOLS").has_value();
    // There is no tray on Windows yet to bring a hidden window back, so closing ends the program.
    settings.close_hides = false;
    settings.failed = [&web_view_failure](const std::string& why) {
      if (!web_view_failure) web_view_failure = why;
      PostQuitMessage(1);
    };
    window = std::make_unique<WebViewWindow>(*host, main_thread, loader, std::move(settings));
    if (!window->create()) throw std::runtime_error("no window");
    window_slot.target = window.get();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    status = static_cast<int>(msg.wParam);
    if (web_view_failure) tell(*web_view_failure);

    // The web view goes first, so no request reaches the host while it stops; the host then joins
    // its runtime, and answers that arrive meanwhile are dropped with the main thread's queue.
    window_slot.target = nullptr;
    window.reset();
    host.reset();
  } catch (const std::exception&) {
    tell("Tovel could not start");
    status = 1;
  }
  instance.reset();
  CoUninitialize();
  return status;
}

}  // namespace tovel::win32
