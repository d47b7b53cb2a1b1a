/*
 * Hosts the app's web client in a Win32 window through WebView2, loaded from a loader DLL beside
 * the program. Creating the window starts an asynchronous chain: the environment is created, then
 * `environment_created` asks for a controller, then `controller_created` configures the view and
 * navigates to the start page. Requests on the asset and IPC schemes reach
 * `on_resource_requested`. Asset requests are answered at once. IPC requests are screened by
 * `refuse_command`, then dispatched to the host's commands, and answered later on the main thread
 * through a deferral. The window procedure forwards messages to `handle`, which keeps the view
 * sized to the client area, saves geometry to the state file and hides or quits on close.
 */
#include "platform/win32/app/webview_window.hpp"

#include <dwmapi.h>
#include <shlwapi.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "lib/app_identity.hpp"
#include "lib/bridge_script.hpp"
#include "lib/build_config.hpp"
#include "lib/scheme_responses.hpp"
#include "lib/css_colour.hpp"
#include "platform/win32/app/environment_options.hpp"
#include "platform/win32/wide.hpp"

namespace tovel::win32 {

namespace id = identity;

namespace {

// Class name registered in `create` and passed to `CreateWindowExW`; the two uses must match.
constexpr wchar_t kWindowClass[] = L"TovelMainWindow";
// Windows 10 20H1 and later read this attribute for a dark title bar; older ones ignore it.
constexpr DWORD kImmersiveDarkMode = 20;

using EnvironmentCompleted = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, void*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, void*>;

// Registers an event handler whose body receives the event's arguments as their interface.
template <class Handler, class ArgsInterface, class Add>
void listen(Add add, std::function<HRESULT(ArgsInterface*)> body) {
  // The lambda casts the untyped argument pointer to `ArgsInterface`, so each caller must name the
  // interface that event really delivers, or `IUnknown` when the body ignores it.
  auto* handler = new Callback<Handler, void*, void*>(
      [body = std::move(body)](void*, void* args) { return body(static_cast<ArgsInterface*>(args)); });
  INT64 token = 0;
  // The token is dropped on return, so nothing here removes the handler later.
  add(handler, &token);
  // Drops the reference from `new`; the event source holds its own once the handler is added.
  handler->Release();
}

// The request's body: the bytes of its content stream, if it has one.
Bytes read_content(ICoreWebView2WebResourceRequest* request) {
  // Requests without content, such as most GETs, or whose `Content` call fails, yield an empty
  // body.
  Bytes body;
  Com<IStream> stream;
  if (FAILED(request->Content(stream.out())) || !stream) return body;
  unsigned char chunk[64 * 1024];
  for (;;) {
    ULONG n = 0;
    const HRESULT hr = stream->Read(chunk, sizeof chunk, &n);
    // Bytes from a read are kept before its result is checked, because a read that reports
    // `S_FALSE` at the end can still carry data.
    body.insert(body.end(), chunk, chunk + n);
    // A 100 KiB body is read as 64 KiB and then the remaining 36 KiB. The loop stops at the first
    // error, `S_FALSE` or empty read.
    if (FAILED(hr) || hr == S_FALSE || n == 0) break;
  }
  return body;
}

// A null collection, an absent header or a failed lookup all give `nullopt`, so a missing `Origin`
// reaches `refuse_command` as absent rather than as an empty string.
std::optional<std::string> request_header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
  CoString value;
  BOOL has = FALSE;
  if (headers == nullptr || FAILED(headers->Contains(name, &has)) || !has) return std::nullopt;
  if (FAILED(headers->GetHeader(name, value.out()))) return std::nullopt;
  return narrow(value.get());
}

// Walks the headers in iterator order. A header whose read fails is skipped while the walk goes
// on, and a failing `MoveNext` ends it early. A null collection gives an empty result.
RequestHeaders all_headers(ICoreWebView2HttpRequestHeaders* headers) {
  RequestHeaders out;
  Com<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (headers == nullptr || FAILED(headers->GetIterator(it.out())) || !it) return out;
  BOOL has = FALSE;
  while (SUCCEEDED(it->HasCurrentHeader(&has)) && has) {
    CoString name, value;
    if (SUCCEEDED(it->GetCurrentHeader(name.out(), value.out()))) out.add(narrow(name.get()), narrow(value.get()));
    BOOL more = FALSE;
    if (FAILED(it->MoveNext(&more)) || !more) break;
  }
  return out;
}

// `compare` clamps the count to the text's length, so text shorter than the prefix simply fails to
// match.
bool starts_with(const std::wstring& text, std::wstring_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- the loader ---------------------------------------------------------------------------------

bool WebView2Loader::load(const std::filesystem::path& folder) {
  const auto dll = folder / L"WebView2Loader.dll";
  // Only the copy beside the program: never one that the search path would find elsewhere.
  module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Without the DLL nothing else is resolved, and the window cannot be created.
  if (module == nullptr) return false;
  create_environment = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  browser_version = reinterpret_cast<GetAvailableCoreWebView2BrowserVersionStringFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  // The loader counts as usable only when both entry points were found.
  return create_environment != nullptr && browser_version != nullptr;
}

std::wstring WebView2Loader::runtime_version() const {
  if (browser_version == nullptr) return {};
  LPWSTR version = nullptr;
  // A null folder asks for the installed runtime rather than a fixed one.
  const HRESULT hr = browser_version(nullptr, &version);
  std::wstring out = SUCCEEDED(hr) && version != nullptr ? version : L"";
  // Frees the string the loader allocated; a null pointer here is harmless to `CoTaskMemFree`.
  CoTaskMemFree(version);
  return out;
}

// ---- the window ---------------------------------------------------------------------------------

WebViewWindow::WebViewWindow(Host& host, platform::MainThread& main_thread, const WebView2Loader& loader,
                             WebViewSettings settings)
    : host_(host),
      main_thread_(main_thread),
      loader_(loader),
      settings_(std::move(settings)),
      state_file_(settings_.data_folder / std::string(id::kWindowStateFile)) {}

// The WebView2 objects are closed and released before the window they live in is destroyed.
// Clearing `GWLP_USERDATA` first makes the messages sent during `DestroyWindow` go to
// `DefWindowProcW` instead of this half-destroyed object.
WebViewWindow::~WebViewWindow() {
  if (controller_) controller_->Close();
  view_ = {};
  controller_ = {};
  environment_ = {};
  if (hwnd_ != nullptr) {
    remember_geometry();
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

bool WebViewWindow::create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Icon resource 1 of the executable.
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);

  // The first size is in logical pixels; the saved one is what the window last measured.
  const UINT dpi = GetDpiForSystem();
  // At 96 DPI the logical size is used unchanged; at 144 DPI a logical width of 1000 becomes 1500.
  // A DPI of 0 falls back to 96.
  geometry_.width = MulDiv(id::kInitialWidth, dpi ? dpi : 96, 96);
  geometry_.height = MulDiv(id::kInitialHeight, dpi ? dpi : 96, 96);
  // A saved state replaces the scaled default entirely; the minimums are handed to `load` along
  // with the label.
  if (auto saved = state_file_.load(std::string(id::kMainWindowLabel), id::kMinWidth, id::kMinHeight)) {
    geometry_ = *saved;
  }
  // Without a saved position, Windows chooses one.
  const int x = geometry_.x ? *geometry_.x : CW_USEDEFAULT;
  const int y = geometry_.y ? *geometry_.y : CW_USEDEFAULT;
  // An undecorated window is a popup with a sizing frame: resizable, but with no caption.
  const DWORD style = geometry_.decorated ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_THICKFRAME;
  // `this` travels as the creation parameter that `procedure` stores at `WM_NCCREATE`. `hwnd_` is
  // still null while this call runs, so messages sent during creation go to the default procedure.
  hwnd_ = CreateWindowExW(0, kWindowClass, widen(id::kWindowTitle).c_str(), style, x, y, geometry_.width,
                          geometry_.height, nullptr, nullptr, wc.hInstance, this);
  if (hwnd_ == nullptr) return false;
  // A hidden start leaves the window invisible until `show` is called.
  if (!settings_.start_hidden) {
    ShowWindow(hwnd_, geometry_.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
  }

  // The incoming-call tone plays without a click; the schemes are the host's own.
  const std::wstring asset_origin = widen(id::kAssetOrigin);
  // The IPC scheme is given the asset origin in its list, while the asset scheme gets none.
  auto* options = new EnvironmentOptions(L"--autoplay-policy=no-user-gesture-required",
                                         {{widen(id::kAssetScheme), {}},
                                          {widen(id::kIpcScheme), {asset_origin}}});
  const auto profile = settings_.data_folder / L"webview";
  // The handler captures `this`, so the window must outlive the asynchronous creation.
  auto* completed = new EnvironmentCompleted([this](HRESULT hr, void* env) { return environment_created(hr, env); });
  const HRESULT hr = loader_.create_environment(nullptr, profile.c_str(),
                                                static_cast<ICoreWebView2EnvironmentOptions*>(options), completed);
  completed->Release();
  options->Release();
  // A failure here is reported through `settings_.failed`, yet `create` still returns true; false
  // means only that the window itself could not be made.
  if (FAILED(hr)) {
    settings_.failed("Tovel could not start its web view: " + system_message(static_cast<std::uint32_t>(hr)));
  }
  return true;
}

// Every path returns `S_OK`; failures go to `settings_.failed` and not back to WebView2.
HRESULT WebViewWindow::environment_created(HRESULT result, void* environment) {
  if (FAILED(result) || environment == nullptr) {
    settings_.failed("Tovel could not start its web view: " + system_message(static_cast<std::uint32_t>(result)));
    return S_OK;
  }
  environment_ = Com<ICoreWebView2Environment>::borrow(environment);
  auto* completed = new ControllerCompleted([this](HRESULT hr, void* c) { return controller_created(hr, c); });
  // The controller is hosted in `hwnd_`, which `create` has already made.
  const HRESULT hr = environment_->CreateCoreWebView2Controller(hwnd_, completed);
  completed->Release();
  if (FAILED(hr)) {
    settings_.failed("Tovel could not start its web view: " + system_message(static_cast<std::uint32_t>(hr)));
  }
  return S_OK;
}

HRESULT WebViewWindow::controller_created(HRESULT result, void* controller) {
  if (FAILED(result) || controller == nullptr) {
    settings_.failed("Tovel could not start its web view: " + system_message(static_cast<std::uint32_t>(result)));
    return S_OK;
  }
  controller_ = Com<ICoreWebView2Controller>::borrow(controller);
  // `view_` is what every later event handler and `respond` work through.
  if (FAILED(controller_->CoreWebView2(view_.out())) || !view_) {
    settings_.failed("Tovel could not start its web view.");
    return S_OK;
  }
  // Configuration comes before navigation, so the filters, bridge script and handlers are in place
  // for the start page's first request.
  configure_view();
  fit_view();
  // The start URL is the asset origin, a slash, then the start page's path.
  const std::wstring start = widen(std::string(id::kAssetOrigin) + "/" + std::string(id::kStartPage));
  view_->Navigate(start.c_str());
  return S_OK;
}

void WebViewWindow::configure_view() {
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->Settings(settings.out())) && settings) {
    // Developer tools follow the settings; the other switches are fixed.
    settings->SetAreDevToolsEnabled(settings_.developer_tools);
    settings->SetIsStatusBarEnabled(FALSE);
    // The page uses its own zoom and its own messages; the host objects are not used at all.
    settings->SetAreHostObjectsAllowed(FALSE);
    settings->SetIsWebMessageEnabled(FALSE);
  }
  // The bridge script runs in every new document before the page's own scripts. It carries the
  // platform name, the build version, the service origin and the automation flag.
  const auto script = widen(bridge_script("windows", build::kVersion, host_.description().network.service_origin,
                                          host_.launch().automation));
  view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);

  // Without a filter for each scheme, `WebResourceRequested` would not fire for the asset and IPC
  // URLs.
  for (const auto scheme : {id::kAssetScheme, id::kIpcScheme}) {
    const std::wstring filter = widen(scheme) + L":*";
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  // The raw pointer is used only by the `add` lambdas, which run within `listen` itself.
  ICoreWebView2* view = view_.get();
  listen<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
      [view](void* h, INT64* t) { return view->add_WebResourceRequested(h, t); },
      [this](ICoreWebView2WebResourceRequestedEventArgs* args) { return on_resource_requested(args); });
  // Every top-level navigation goes through the host's rule; links to the web open in the
  // user's browser and the view stays on the client.
  listen<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      [view](void* h, INT64* t) { return view->add_NavigationStarting(h, t); },
      [this](ICoreWebView2NavigationStartingEventArgs* args) {
        CoString uri;
        args->Uri(uri.out());
        if (!host_.navigate(narrow(uri.get()))) args->SetCancel(TRUE);
        return S_OK;
      });
  // The host never opens a second window: a link meant for one goes through the same rule and
  // at most reaches the system's handler.
  listen<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
      [view](void* h, INT64* t) { return view->add_NewWindowRequested(h, t); },
      [this](ICoreWebView2NewWindowRequestedEventArgs* args) {
        CoString uri;
        args->Uri(uri.out());
        // Marking the request handled without supplying a window means WebView2 opens none; the
        // result of `navigate` is ignored.
        args->SetHandled(TRUE);
        host_.navigate(narrow(uri.get()));
        return S_OK;
      });
  listen<ICoreWebView2ContentLoadingEventHandler, IUnknown>(
      [view](void* h, INT64* t) { return view->add_ContentLoading(h, t); },
      [this](IUnknown*) {
        // Fires as a new document starts loading, so the host learns that the page it knew is
        // gone.
        host_.page_replaced();
        return S_OK;
      });
  // The page's process died (for example it ran out of memory); start the client again.
  listen<ICoreWebView2ProcessFailedEventHandler, IUnknown>(
      [view](void* h, INT64* t) { return view->add_ProcessFailed(h, t); },
      [this](IUnknown*) {
        // `view_` is checked because the destructor may already have released it.
        if (view_) view_->Reload();
        return S_OK;
      });
  // A page closing itself only hides the window, as closing it does.
  listen<ICoreWebView2WindowCloseRequestedEventHandler, IUnknown>(
      [view](void* h, INT64* t) { return view->add_WindowCloseRequested(h, t); },
      [this](IUnknown*) {
        // Posted rather than sent, so `WM_CLOSE` runs after this handler returns and follows the
        // same close path as the window's own button.
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        return S_OK;
      });
}

// URLs matching neither scheme prefix get no response set here.
HRESULT WebViewWindow::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->Request(request.out())) || !request) return S_OK;
  CoString uri;
  request->Uri(uri.out());
  const std::wstring url = uri.get();
  // Asset requests are answered synchronously. A path with no asset gets a failure response
  // instead.
  if (starts_with(url, widen(std::string(id::kAssetScheme) + ":"))) {
    auto answer = asset_response(host_.description(), scheme_path(narrow(url)));
    if (answer) {
      respond(args, *answer);
    } else {
      respond(args, command_response(failure("This build of Tovel has no start page.")));
    }
    return S_OK;
  }
  if (starts_with(url, widen(std::string(id::kIpcScheme) + ":"))) {
    // The arguments are held in a `Com` so they can outlive this event call.
    answer_command(Com<ICoreWebView2WebResourceRequestedEventArgs>::borrow(args), std::move(request));
  }
  return S_OK;
}

void WebViewWindow::answer_command(Com<ICoreWebView2WebResourceRequestedEventArgs> args,
                                   Com<ICoreWebView2WebResourceRequest> request) {
  CoString uri, method, page;
  request->Uri(uri.out());
  request->Method(method.out());
  // The page's own URL, the `Origin` header and the method go to `refuse_command`. A refusal is
  // answered at once, without a deferral or any dispatch.
  view_->Source(page.out());
  Com<ICoreWebView2HttpRequestHeaders> headers;
  request->Headers(headers.out());
  if (auto refused = refuse_command(narrow(page.get()), request_header(headers.get(), L"Origin"),
                                    narrow(method.get()))) {
    respond(args.get(), command_response(failure(std::move(*refused))));
    return;
  }
  // The command name comes from the URL's path; the body and all headers travel with it.
  Invocation invocation{command_name(scheme_path(narrow(uri.get()))), read_content(request.get()),
                        all_headers(headers.get())};

  // The command may answer later and from a worker thread: the request waits on a deferral, and
  // everything WebView2 owns is touched, and let go of, on the main thread only.
  struct Pending {
    Com<ICoreWebView2WebResourceRequestedEventArgs> args;
    Com<ICoreWebView2Deferral> deferral;
  };
  // The deferral is taken before dispatch, so WebView2 keeps the request open until it is
  // completed.
  auto* raw = new Pending{std::move(args), {}};
  raw->args->GetDeferral(raw->deferral.out());
  platform::MainThread& main = main_thread_;
  // Whichever thread drops the last copy, deletion is posted to the main thread, so the COM
  // references are released there. `main` is captured by reference and must outlive every pending
  // command.
  std::shared_ptr<Pending> pending(raw, [&main](Pending* p) { main.post([p] { delete p; }); });
  // Captures `this`, so the window must outlive commands still in flight.
  Respond respond_later = [this, pending, &main](Outcome outcome) {
    main.post([this, pending, outcome = std::move(outcome)]() mutable {
      // `args` is cleared after the first answer, so a second call to `respond_later` does
      // nothing.
      if (!pending->args) return;
      respond(pending->args.get(), command_response(std::move(outcome)));
      // Completing after `SetResponse` lets WebView2 deliver the response that was just set.
      if (pending->deferral) pending->deferral->Complete();
      pending->args = {};
      pending->deferral = {};
    });
  };
  host_.commands().dispatch(std::move(invocation), std::move(respond_later));
}

void WebViewWindow::respond(ICoreWebView2WebResourceRequestedEventArgs* args, const SchemeResponse& answer) {
  // Before the environment exists no response can be built, so the request is left as it is.
  if (!environment_) return;
  // `SHCreateMemStream` copies the bytes into a new stream, so `answer` need not outlive the
  // response.
  Com<IStream> body(SHCreateMemStream(answer.body.data(), static_cast<UINT>(answer.body.size())));
  Com<ICoreWebView2WebResourceResponse> response;
  const auto reason = widen(answer.reason);
  const auto headers = widen(answer.header_block());
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), answer.status, reason.c_str(), headers.c_str(),
                                                        response.out()))) {
    // If building the response fails, none is set.
    args->SetResponse(response.get());
  }
}

void WebViewWindow::fit_view() {
  if (!controller_ || hwnd_ == nullptr) return;
  RECT bounds{};
  // Client coordinates start at (0, 0), so the view fills the whole client area.
  GetClientRect(hwnd_, &bounds);
  controller_->SetBounds(bounds);
}

void WebViewWindow::show() {
  if (hwnd_ == nullptr) return;
  // A minimised window is restored; otherwise it is just shown. Focus is then moved into the web
  // content.
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViewWindow::hide() {
  if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
}

void WebViewWindow::set_theme(platform::Theme theme) {
  if (hwnd_ == nullptr) return;
  // The system theme is what the title bar shows without the attribute.
  BOOL dark = theme == platform::Theme::kDark ? TRUE : FALSE;
  // `TRUE` asks for a dark title bar and `FALSE` for a light one; the result is not checked.
  DwmSetWindowAttribute(hwnd_, kImmersiveDarkMode, &dark, sizeof dark);
}

bool WebViewWindow::set_background(std::string_view css_colour) {
  const auto colour = parse_css_colour(css_colour);
  // False means only that the text did not parse; without `ICoreWebView2Controller2` the colour is
  // silently not applied, yet true is still returned.
  if (!colour) return false;
  if (auto controller2 = controller_.as<ICoreWebView2Controller2>()) {
    // `COREWEBVIEW2_COLOR` orders its fields as alpha, red, green, blue.
    controller2->SetDefaultBackgroundColor(COREWEBVIEW2_COLOR{colour->alpha, colour->red, colour->green, colour->blue});
  }
  return true;
}

void WebViewWindow::remember_geometry() {
  if (hwnd_ == nullptr) return;
  // The restored size is that of the normal window, so a maximised window keeps the size it had.
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(hwnd_, &placement)) return;
  const RECT& r = placement.rcNormalPosition;
  geometry_.width = r.right - r.left;
  geometry_.height = r.bottom - r.top;
  geometry_.x = r.left;
  geometry_.y = r.top;
  // Counted as maximised if the placement says so or the window is zoomed now.
  geometry_.maximized = placement.showCmd == SW_SHOWMAXIMIZED || IsZoomed(hwnd_);
  // Every call writes the state file under the main window's label.
  state_file_.save(std::string(id::kMainWindowLabel), geometry_);
}

LRESULT CALLBACK WebViewWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // `WM_NCCREATE` is where the pointer passed to `CreateWindowExW` is first available, so it is
    // stored for all later messages.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Routing needs both the stored pointer and `hwnd_`, so messages before `CreateWindowExW`
  // returns, or after the destructor clears the pointer, get default handling.
  if (self != nullptr && self->hwnd_ == hwnd) return self->handle(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT WebViewWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_view();
      // Dragging an edge is saved once it ends (WM_EXITSIZEMOVE); maximising and restoring here.
      if ((wparam == SIZE_MAXIMIZED || wparam == SIZE_RESTORED) && (wparam == SIZE_MAXIMIZED) != geometry_.maximized) {
        remember_geometry();
      }
      return 0;
    case WM_EXITSIZEMOVE:
      remember_geometry();
      return 0;
    case WM_GETMINMAXINFO: {
      // The minimum is in logical pixels; the window's own DPI scales it.
      const UINT dpi = GetDpiForWindow(hwnd_);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      // A logical minimum of 400 stays 400 at 96 DPI and becomes 800 at 192 DPI.
      info->ptMinTrackSize.x = MulDiv(id::kMinWidth, dpi ? dpi : 96, 96);
      info->ptMinTrackSize.y = MulDiv(id::kMinHeight, dpi ? dpi : 96, 96);
      return 0;
    }
    case WM_CLOSE:
      // With a tray to come back from, closing hides and the page lives on; without one it ends
      // the program.
      if (settings_.close_hides) {
        hide();
      } else {
        remember_geometry();
        PostQuitMessage(0);
      }
      return 0;
    default:
      // Every message not handled above gets default handling.
      return DefWindowProcW(hwnd_, message, wparam, lparam);
  }
}

}  // namespace tovel::win32
