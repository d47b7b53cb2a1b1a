/*
 * Implements the options object WebView2 reads while it creates its environment. Each string
 * property is copied out into fresh COM memory on every read, and the setters keep their own
 * copies. Custom schemes are stored as plain SchemeSpec values: a read builds new
 * SchemeRegistration objects from them, and a write rebuilds the values from the registrations
 * passed in, so no registration object is held between calls. Both classes count references from
 * one, the creator's, and delete themselves at the last Release.
 */
#include "platform/win32/app/environment_options.hpp"

#include <cwchar>

#include "platform/win32/app/com_callback.hpp"

namespace tovel::win32 {

namespace {

// A copy in memory of the COM allocator, which the caller frees.
HRESULT co_copy(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  // The terminator is counted. For "ab" this reserves (2 + 1) * sizeof(wchar_t) bytes, and the
  // copy below moves all three characters.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  // On failure *out stays null, so a caller that frees it anyway frees nothing.
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(*out, text.c_str(), text.size() + 1);
  return S_OK;
}

// One scheme as handed to WebView2, holding its own copy of the SchemeSpec. Its setters change
// only this object, never the list in EnvironmentOptions it was made from.
class SchemeRegistration final : public ComObject<SchemeRegistration, ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(SchemeSpec spec) : spec_(std::move(spec)) {}

  HRESULT STDMETHODCALLTYPE SchemeName(LPWSTR* value) override { return co_copy(spec_.name, value); }
  HRESULT STDMETHODCALLTYPE TreatAsSecure(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = secure_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTreatAsSecure(BOOL value) override {
    secure_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    // An empty origin list is answered with a zero count and a null array rather than an empty
    // allocation.
    if (spec_.allowed_origins.empty()) return S_OK;
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(spec_.allowed_origins.size() * sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < spec_.allowed_origins.size(); ++i) {
      // If one copy fails, the strings already copied and the array are freed before returning, so
      // the caller never receives a partly filled list.
      if (FAILED(co_copy(spec_.allowed_origins[i], &list[i]))) {
        for (std::size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
        CoTaskMemFree(list);
        return E_OUTOFMEMORY;
      }
    }
    *count = static_cast<UINT32>(spec_.allowed_origins.size());
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    // Each origin is copied into a wstring; the array stays the caller's. A count of zero leaves
    // the list empty.
    spec_.allowed_origins.assign(origins, origins + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HasAuthorityComponent(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = authority_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHasAuthorityComponent(BOOL value) override {
    authority_ = value;
    return S_OK;
  }

 private:
  // With the destructor private, the object can end only through Release; the friend lets
  // ComObject delete it as SchemeRegistration.
  friend class ComObject<SchemeRegistration, ICoreWebView2CustomSchemeRegistration>;
  ~SchemeRegistration() = default;
  SchemeSpec spec_;
  // Both flags start TRUE, so every registration read from the options is secure and has an
  // authority unless WebView2 changes it.
  BOOL secure_ = TRUE;
  BOOL authority_ = TRUE;
};

}  // namespace

EnvironmentOptions::EnvironmentOptions(std::wstring browser_arguments, std::vector<SchemeSpec> schemes)
    : browser_arguments_(std::move(browser_arguments)), schemes_(std::move(schemes)) {}

// One object answers both interfaces, but the pointer is cast to the base asked for, because the
// two bases sit at different addresses inside it.
HRESULT STDMETHODCALLTYPE EnvironmentOptions::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == __uuidof(IUnknown) || iid == __uuidof(ICoreWebView2EnvironmentOptions)) {
    *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
  } else if (iid == __uuidof(ICoreWebView2EnvironmentOptions4)) {
    *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE EnvironmentOptions::Release() {
  const ULONG left = --references_;
  // The count is atomic, so AddRef and Release may come from different threads; only the call that
  // brings it to zero deletes.
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::AdditionalBrowserArguments(LPWSTR* value) {
  return co_copy(browser_arguments_, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetAdditionalBrowserArguments(LPCWSTR value) {
  // A null argument is stored as empty, so the next read returns an empty string rather than
  // failing.
  browser_arguments_ = value ? value : L"";
  return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::Language(LPWSTR* value) { return co_copy(language_, value); }
HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetLanguage(LPCWSTR value) {
  language_ = value ? value : L"";
  return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::TargetCompatibleBrowserVersion(LPWSTR* value) {
  return co_copy(target_version_, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetTargetCompatibleBrowserVersion(LPCWSTR value) {
  target_version_ = value ? value : L"";
  return S_OK;
}
// Single sign-on always reads as off, and its setter ignores the value.
HRESULT STDMETHODCALLTYPE EnvironmentOptions::AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetAllowSingleSignOnUsingOSPrimaryAccount(BOOL) { return S_OK; }

HRESULT STDMETHODCALLTYPE EnvironmentOptions::GetCustomSchemeRegistrations(UINT32* count, void*** registrations) {
  if (count == nullptr || registrations == nullptr) return E_POINTER;
  *count = 0;
  *registrations = nullptr;
  if (schemes_.empty()) return S_OK;
  // From here the array and the reference in each entry belong to the caller.
  auto** list = static_cast<void**>(CoTaskMemAlloc(schemes_.size() * sizeof(void*)));
  if (list == nullptr) return E_OUTOFMEMORY;
  // Each registration goes to the caller with the one reference it is made with.
  for (std::size_t i = 0; i < schemes_.size(); ++i) {
    // The cast comes before the conversion to void* so the entry holds the address of the
    // interface's table.
    list[i] = static_cast<ICoreWebView2CustomSchemeRegistration*>(new SchemeRegistration(schemes_[i]));
  }
  *count = static_cast<UINT32>(schemes_.size());
  *registrations = list;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetCustomSchemeRegistrations(UINT32 count, void** registrations) {
  // The whole list is replaced. A null registration, or one that cannot report its name, is
  // skipped, so the list may end up shorter than count; only names and origins are kept, not the
  // two flags.
  schemes_.clear();
  for (UINT32 i = 0; i < count; ++i) {
    auto* r = static_cast<ICoreWebView2CustomSchemeRegistration*>(registrations[i]);
    LPWSTR name = nullptr;
    if (r == nullptr || FAILED(r->SchemeName(&name))) continue;
    SchemeSpec spec{name, {}};
    CoTaskMemFree(name);
    UINT32 n = 0;
    LPWSTR* origins = nullptr;
    // When the origins cannot be read the scheme is kept with none; otherwise each string and the
    // array are freed once copied.
    if (SUCCEEDED(r->GetAllowedOrigins(&n, &origins))) {
      for (UINT32 j = 0; j < n; ++j) {
        spec.allowed_origins.emplace_back(origins[j]);
        CoTaskMemFree(origins[j]);
      }
      CoTaskMemFree(origins);
    }
    schemes_.push_back(std::move(spec));
  }
  return S_OK;
}

}  // namespace tovel::win32
