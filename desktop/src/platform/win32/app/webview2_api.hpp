/*
 * Gives the host a compile-time picture of the WebView2 COM tables it calls through, with the
 * loader's entry-point types. Nothing here has code: each struct is an abstract class whose
 * virtual methods lay out a table that must match the runtime's slot for slot, so a call lands in
 * the intended method only while the order and argument types below are kept exactly. The IIDs
 * attached to each interface let __uuidof work, which Com::as and ComObject::QueryInterface in
 * com_callback.hpp rely on to ask for or to answer an interface.
 */
#pragma once

// The WebView2 interfaces the host uses, declared for MinGW-w64, whose headers have none. Each
// interface lists every method of its table in order, with the IID, as webview2-com-sys 0.39.1
// declares them (desktop/windows/fetch-webview2.sh brings that package into the build folder, and
// desktop/windows/check-webview2-api.sh compares this file with it on every Windows test run).
// Methods keep the package's names: a property reads as its name and is set as Set + its name.
// Interface arguments are untyped pointers, as in the package's tables; the callers cast.

#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

// The API's enum types are carried as 32-bit integers, so each such argument keeps the four bytes
// its slot expects.
typedef INT32 COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT;
typedef INT32 COREWEBVIEW2_MOVE_FOCUS_REASON;
typedef INT32 COREWEBVIEW2_WEB_RESOURCE_CONTEXT;
// The four bytes stay in alpha, red, green, blue order; SetDefaultBackgroundColor takes this
// struct by value, so reordering the fields would hand the runtime different channels.
struct COREWEBVIEW2_COLOR {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

// Only the two enum values the host passes are declared; both are zero.
inline constexpr COREWEBVIEW2_WEB_RESOURCE_CONTEXT COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0;
inline constexpr COREWEBVIEW2_MOVE_FOCUS_REASON COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0;

// The loader's two entry points (WebView2Loader.dll), looked up at run time.
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder,
    LPCWSTR user_data_folder, void* options, void* completed_handler);
using GetAvailableCoreWebView2BrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder,
    LPWSTR* version);

// The forward declaration lets __CRT_UUID_DECL name the type before its body; every interface
// below repeats this pattern of declaration, IID and body.
struct ICoreWebView2Environment;
// Attaches the IID to the type for __uuidof; a QueryInterface for this type asks by exactly these
// values, so they must not change.
__CRT_UUID_DECL(ICoreWebView2Environment, 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc)
struct ICoreWebView2Environment : public IUnknown {
  // The controller does not come back from this call: the second argument is a controller
  // completion handler, which receives it later.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, void*) = 0;
  // Makes a response for a WebResourceRequested handler from a content stream, status code, reason
  // phrase and header text; the last argument receives the response with one reference.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void*, INT32, LPCWSTR, LPCWSTR, void**) = 0;
  // As with every LPWSTR* getter in these tables, the string written is the caller's to free with
  // CoTaskMemFree, which CoString does.
  virtual HRESULT STDMETHODCALLTYPE BrowserVersionString(LPWSTR*) = 0;
  // Each add_ takes a handler and writes an INT64 token; passing that token to the matching
  // remove_ unregisters the handler.
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(INT64) = 0;
};

struct ICoreWebView2EnvironmentOptions;
__CRT_UUID_DECL(ICoreWebView2EnvironmentOptions, 0x2fde08a8, 0x1e9a, 0x4766, 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5)
struct ICoreWebView2EnvironmentOptions : public IUnknown {
  // EnvironmentOptions overrides these by name, but the slot each method lands in is fixed by the
  // order here.
  virtual HRESULT STDMETHODCALLTYPE AdditionalBrowserArguments(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAdditionalBrowserArguments(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE Language(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLanguage(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE TargetCompatibleBrowserVersion(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTargetCompatibleBrowserVersion(LPCWSTR) = 0;
  // Declared although EnvironmentOptions only answers it with FALSE: a method left out would shift
  // every later slot of the table.
  virtual HRESULT STDMETHODCALLTYPE AllowSingleSignOnUsingOSPrimaryAccount(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllowSingleSignOnUsingOSPrimaryAccount(BOOL) = 0;
};

struct ICoreWebView2EnvironmentOptions4;
// Derives straight from IUnknown rather than from the first options interface, so an object
// implementing both carries two separate tables, and QueryInterface must hand out the base
// matching the IID.
__CRT_UUID_DECL(ICoreWebView2EnvironmentOptions4, 0xac52d13f, 0x0d38, 0x475a, 0x9d, 0xca, 0x87, 0x65, 0x80, 0xd6, 0x79, 0x3e)
struct ICoreWebView2EnvironmentOptions4 : public IUnknown {
  // The list is an array of ICoreWebView2CustomSchemeRegistration pointers typed as void**, in COM
  // memory; EnvironmentOptions hands one reference per entry to the caller.
  virtual HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32*, void***) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, void**) = 0;
};

struct ICoreWebView2CustomSchemeRegistration;
__CRT_UUID_DECL(ICoreWebView2CustomSchemeRegistration, 0xd60ac92c, 0x37a6, 0x4b26, 0xa3, 0x9e, 0x95, 0xcf, 0xe5, 0x90, 0x47, 0xbb)
struct ICoreWebView2CustomSchemeRegistration : public IUnknown {
  // SchemeRegistration implements this table; each getter writes through a pointer the caller
  // supplies and answers E_POINTER when it is null.
  virtual HRESULT STDMETHODCALLTYPE SchemeName(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE TreatAsSecure(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTreatAsSecure(BOOL) = 0;
  // Origins come back as a COM-allocated array of COM-allocated strings; the receiver frees each
  // string and then the array, as SetCustomSchemeRegistrations does.
  virtual HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32*, LPWSTR**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasAuthorityComponent(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHasAuthorityComponent(BOOL) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
  // The first argument is the creation result and the second the environment; the pointer is
  // borrowed for the call, so a holder keeps it with Com::borrow and checks the result before
  // using it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, void*) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
  // Same shape as the environment's handler, with the new controller as the second argument.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, void*) = 0;
};

struct ICoreWebView2Controller;
__CRT_UUID_DECL(ICoreWebView2Controller, 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f)
struct ICoreWebView2Controller : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE Bounds(RECT*) = 0;
  // SetBounds takes the RECT by value, in the parent window's client coordinates.
  virtual HRESULT STDMETHODCALLTYPE SetBounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  // Sets bounds and zoom in a single call, so the view is not laid out once with the new size and
  // the old zoom.
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE ParentWindow(HWND*) = 0;
  // The controller's view is hosted in this window; SetParentWindow moves it to another one.
  virtual HRESULT STDMETHODCALLTYPE SetParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Writes the controller's ICoreWebView2 with one reference into an untyped slot, which suits
  // Com::out.
  virtual HRESULT STDMETHODCALLTYPE CoreWebView2(void**) = 0;
};

struct ICoreWebView2Controller2;
// Derives from the first controller interface because its two methods come after all of that
// table's slots.
__CRT_UUID_DECL(ICoreWebView2Controller2, 0xc979903e, 0xd4ca, 0x4228, 0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab)
struct ICoreWebView2Controller2 : public ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE DefaultBackgroundColor(COREWEBVIEW2_COLOR*) = 0;
  // The colour goes by value in a single slot, built from the four bytes of COREWEBVIEW2_COLOR.
  virtual HRESULT STDMETHODCALLTYPE SetDefaultBackgroundColor(COREWEBVIEW2_COLOR) = 0;
};

struct ICoreWebView2;
__CRT_UUID_DECL(ICoreWebView2, 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e)
struct ICoreWebView2 : public IUnknown {
  // Writes the ICoreWebView2Settings of this view, with one reference.
  virtual HRESULT STDMETHODCALLTYPE Settings(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Source(LPWSTR*) = 0;
  // Both start a navigation and return at once; how it ends is reported through
  // NavigationCompleted, not through the return value.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  // The handler is an ICoreWebView2NavigationStartingEventHandler; its token goes back to
  // remove_NavigationStarting.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(INT64) = 0;
  // The second argument is an ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
  // which later reports the script's id.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, void*) = 0;
  // Takes the id that the add call's completion handler reported.
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The first form sends text the page receives parsed as JSON; the second sends it as a plain
  // string.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // The handler receives ICoreWebView2NewWindowRequestedEventArgs, declared below.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE ContainsFullScreenElement(BOOL*) = 0;
  // WebResourceRequested fires only for URIs matching a filter added with
  // AddWebResourceRequestedFilter, so the two go together.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(INT64) = 0;
  // Takes a URI pattern and a resource context; COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL covers every
  // context.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) = 0;
  // Fires when the page asks to close its window, for example through window.close.
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(INT64) = 0;
};

struct ICoreWebView2Settings;
__CRT_UUID_DECL(ICoreWebView2Settings, 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00)
struct ICoreWebView2Settings : public IUnknown {
  // Each setting is a BOOL getter and setter pair, with the getter first.
  virtual HRESULT STDMETHODCALLTYPE IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIsBuiltInErrorPageEnabled(BOOL) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler;
__CRT_UUID_DECL(ICoreWebView2NavigationStartingEventHandler, 0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3)
struct ICoreWebView2NavigationStartingEventHandler : public IUnknown {
  // Invoke receives the sender and the event args untyped; the caller casts the second to the args
  // interface below, and both are borrowed for the length of the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs;
__CRT_UUID_DECL(ICoreWebView2NavigationStartingEventArgs, 0x5b495469, 0xe119, 0x438a, 0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49)
struct ICoreWebView2NavigationStartingEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestHeaders(void**) = 0;
  // Setting Cancel to TRUE from within the handler stops the navigation before it starts.
  virtual HRESULT STDMETHODCALLTYPE Cancel(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCancel(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigationId(UINT64*) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler;
__CRT_UUID_DECL(ICoreWebView2NewWindowRequestedEventHandler, 0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)
struct ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs;
__CRT_UUID_DECL(ICoreWebView2NewWindowRequestedEventArgs, 0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)
struct ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Uri(LPWSTR*) = 0;
  // Calling SetHandled with TRUE keeps the runtime from opening a window of its own for the
  // request.
  virtual HRESULT STDMETHODCALLTYPE SetNewWindow(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewWindow(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHandled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE Handled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsUserInitiated(BOOL*) = 0;
  // Writes an ICoreWebView2Deferral; the event counts as finished only once its Complete is
  // called.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE WindowFeatures(void**) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler;
__CRT_UUID_DECL(ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)
struct ICoreWebView2WebResourceRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs;
__CRT_UUID_DECL(ICoreWebView2WebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
struct ICoreWebView2WebResourceRequestedEventArgs : public IUnknown {
  // Request writes an ICoreWebView2WebResourceRequest; SetResponse takes one made by
  // CreateWebResourceResponse.
  virtual HRESULT STDMETHODCALLTYPE Request(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Response(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetResponse(void*) = 0;
  // A handler that answers later takes a deferral, sets the response, and then calls Complete.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) = 0;
};

struct ICoreWebView2WebResourceRequest;
__CRT_UUID_DECL(ICoreWebView2WebResourceRequest, 0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5)
struct ICoreWebView2WebResourceRequest : public IUnknown {
  // The full request URI as a COM string, freed by the caller.
  virtual HRESULT STDMETHODCALLTYPE Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetUri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE Method(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMethod(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE Content(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetContent(void*) = 0;
  // Writes an ICoreWebView2HttpRequestHeaders with one reference.
  virtual HRESULT STDMETHODCALLTYPE Headers(void**) = 0;
};

struct ICoreWebView2WebResourceResponse;
__CRT_UUID_DECL(ICoreWebView2WebResourceResponse, 0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9)
struct ICoreWebView2WebResourceResponse : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Content(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetContent(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Headers(void**) = 0;
  // Status code and reason phrase are kept separately; a response is usually made with both
  // through CreateWebResourceResponse.
  virtual HRESULT STDMETHODCALLTYPE StatusCode(INT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStatusCode(INT32) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReasonPhrase(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetReasonPhrase(LPCWSTR) = 0;
};

struct ICoreWebView2HttpRequestHeaders;
__CRT_UUID_DECL(ICoreWebView2HttpRequestHeaders, 0xe86cac0e, 0x5523, 0x465c, 0xb5, 0x36, 0x8f, 0xb9, 0xfc, 0x8c, 0x8c, 0x60)
struct ICoreWebView2HttpRequestHeaders : public IUnknown {
  // GetHeader writes a COM string; GetIterator writes an
  // ICoreWebView2HttpHeadersCollectionIterator.
  virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIterator(void**) = 0;
};

struct ICoreWebView2HttpResponseHeaders;
__CRT_UUID_DECL(ICoreWebView2HttpResponseHeaders, 0x03c5ff5a, 0x9b45, 0x4a88, 0x88, 0x1c, 0x89, 0xa9, 0xf3, 0x28, 0x61, 0x9c)
struct ICoreWebView2HttpResponseHeaders : public IUnknown {
  // AppendHeader adds a name and value pair rather than replacing one already present.
  virtual HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIterator(void**) = 0;
};

struct ICoreWebView2HttpHeadersCollectionIterator;
__CRT_UUID_DECL(ICoreWebView2HttpHeadersCollectionIterator, 0x0702fc30, 0xf43b, 0x47bb, 0xab, 0x52, 0xa4, 0x2c, 0xb5, 0x52, 0xad, 0x9f)
struct ICoreWebView2HttpHeadersCollectionIterator : public IUnknown {
  // GetCurrentHeader writes two COM strings, name then value; HasCurrentHeader says whether there
  // is one, and MoveNext advances and reports whether another follows.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR*, LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasCurrentHeader(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext(BOOL*) = 0;
};

struct ICoreWebView2Deferral;
__CRT_UUID_DECL(ICoreWebView2Deferral, 0xc10e7f7b, 0xb585, 0x46f0, 0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0)
struct ICoreWebView2Deferral : public IUnknown {
  // Called once, when the deferred work is done.
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

struct ICoreWebView2ContentLoadingEventHandler;
__CRT_UUID_DECL(ICoreWebView2ContentLoadingEventHandler, 0x364471e7, 0xf2be, 0x4910, 0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b)
struct ICoreWebView2ContentLoadingEventHandler : public IUnknown {
  // Invoke again receives the sender and args untyped, as for the other event handlers.
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler;
__CRT_UUID_DECL(ICoreWebView2ProcessFailedEventHandler, 0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1)
struct ICoreWebView2ProcessFailedEventHandler : public IUnknown {
  // Same untyped sender and args shape; the handler registers through add_ProcessFailed.
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2WindowCloseRequestedEventHandler;
__CRT_UUID_DECL(ICoreWebView2WindowCloseRequestedEventHandler, 0x5c19e9e0, 0x092f, 0x486b, 0xaf, 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39)
struct ICoreWebView2WindowCloseRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(void*, void*) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
__CRT_UUID_DECL(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17)
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
  // Receives the result and the added script's id, which RemoveScriptToExecuteOnDocumentCreated
  // takes.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) = 0;
};

