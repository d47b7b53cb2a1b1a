#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/app/webview2_api.hpp"

namespace tovel::win32 {

// One custom scheme as WebView2 is told about it before the environment exists: the host's asset
// and command schemes, each with an authority ("tovel-app://localhost/…"), treated as
// secure, and reachable from the listed origins.
struct SchemeSpec {
  std::wstring name;
  std::vector<std::wstring> allowed_origins;
};

// The options the environment is created with: the browser's extra switches and the custom
// schemes. A COM object of the host's own; WebView2 asks it for what it needs.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  EnvironmentOptions(std::wstring browser_arguments, std::vector<SchemeSpec> schemes);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE AdditionalBrowserArguments(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE SetAdditionalBrowserArguments(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE Language(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE SetLanguage(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE TargetCompatibleBrowserVersion(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE SetTargetCompatibleBrowserVersion(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE SetAllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override;

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count, void*** registrations) override;
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count, void** registrations) override;

 private:
  ~EnvironmentOptions() = default;
  std::atomic<ULONG> references_{1};
  std::wstring browser_arguments_;
  std::wstring language_;
  // The oldest runtime that has custom schemes and the resource handler the host relies on.
  std::wstring target_version_ = L"101.0.1210.39";
  std::vector<SchemeSpec> schemes_;
};

}  // namespace tovel::win32
