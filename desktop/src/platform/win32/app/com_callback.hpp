#pragma once

#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

// The completion and event handlers WebView2 calls back: one COM object per handler, holding a
// function. Each starts with one reference, which the caller hands to WebView2 and then releases.
namespace tovel::win32 {

// The IUnknown part of a COM object that answers for one interface: references counted from one
// (the creator's, handed to WebView2 and then released), and deleted as `Derived` at the last.
template <class Derived, class Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

template <class Interface, class... Args>
class Callback final : public ComObject<Callback<Interface, Args...>, Interface> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
};

// A COM pointer that releases what it holds; enough for the host's few interfaces.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call writes an interface it hands over with one reference.
  void** out() {
    *this = Com();
    return reinterpret_cast<void**>(&p_);
  }
  // Borrows a pointer that a callback received: takes a reference of its own.
  static Com borrow(void* p) {
    auto* t = static_cast<T*>(p);
    if (t) t->AddRef();
    return Com(t);
  }
  // The same object as another of its interfaces; empty when it has none.
  template <class U>
  Com<U> as() const {
    Com<U> other;
    if (p_) p_->QueryInterface(__uuidof(U), other.out());
    return other;
  }

 private:
  T* p_ = nullptr;
};

// A string WebView2 handed over, freed with the COM allocator.
class CoString {
 public:
  CoString() = default;
  ~CoString() { CoTaskMemFree(p_); }
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  LPWSTR* out() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  const wchar_t* get() const { return p_ ? p_ : L""; }
  bool empty() const { return p_ == nullptr || *p_ == 0; }

 private:
  LPWSTR p_ = nullptr;
};

}  // namespace tovel::win32
