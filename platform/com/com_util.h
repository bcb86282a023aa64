// C++ conveniences over the COM-style runtime, shared by the runtime itself,
// the component and the tests: BSTR <-> std::u16string, UTF-8 <-> UTF-16,
// owning BSTR, SAFEARRAY, VARIANT and EXCEPINFO holders and an owning
// interface pointer.
//
// Everything here is inline and calls only the C functions of
// quenlor/com_runtime.h, so code that includes it needs nothing but
// libquenlor_com.so. The helpers hold no shared state and are thread-safe;
// the owning wrappers are not (use one per thread).
#ifndef QUENLOR_PLATFORM_COM_COM_UTIL_H_
#define QUENLOR_PLATFORM_COM_COM_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codepage/codepage.h"
#include "quenlor/com_runtime.h"

namespace quenlor::com {

// UTF-16 code units as char16_t (OLECHAR is wchar_t on Windows) and back.
inline const char16_t* Chars(const OLECHAR* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline const OLECHAR* OleChars(const char16_t* text) {
  return reinterpret_cast<const OLECHAR*>(text);
}

// The text of a BSTR; a null BSTR is the empty text.
inline std::u16string BstrText(BSTR b) {
  return b == nullptr ? std::u16string() : std::u16string(Chars(b), SysStringLen(b));
}

// A new BSTR holding `text` (null only when out of memory).
inline BSTR AllocBstr(std::u16string_view text) {
  return SysAllocStringLen(OleChars(text.data()), static_cast<uint32_t>(text.size()));
}

// UTF-8 <-> UTF-16 as everywhere else in the system: invalid input becomes
// U+FFFD.
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// A BSTR that frees itself.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : b_(AllocBstr(text)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) SysFreeString(std::exchange(b_, std::exchange(o.b_, nullptr)));
    return *this;
  }

  BSTR get() const { return b_; }
  std::u16string text() const { return BstrText(b_); }
  // For out parameters: frees what is held and hands out the slot.
  BSTR* out() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }

 private:
  BSTR b_ = nullptr;
};

// A SAFEARRAY that destroys itself (unlocking it first when a caller left it
// locked).
class SafeArray {
 public:
  explicit SafeArray(SAFEARRAY* a = nullptr) : a_(a) {}
  ~SafeArray() { reset(); }
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;

  void reset() {
    if (SAFEARRAY* a = std::exchange(a_, nullptr); a != nullptr) {
      while (a->cLocks > 0) SafeArrayUnlock(a);
      SafeArrayDestroy(a);
    }
  }
  SAFEARRAY* get() const { return a_; }
  SAFEARRAY* operator->() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }
  // The held pointer's slot, for in-out parameters (the array stays owned).
  SAFEARRAY** slot() { return &a_; }
  // For out parameters: destroys what is held and hands out the slot.
  SAFEARRAY** out() {
    reset();
    return &a_;
  }
  SAFEARRAY* release() { return std::exchange(a_, nullptr); }

 private:
  SAFEARRAY* a_;
};

// An EXCEPINFO whose texts are freed however the caller ends.
class ExcepInfo {
 public:
  ExcepInfo() = default;
  ~ExcepInfo() { QuenlorClearExcepInfo(&e_); }
  ExcepInfo(const ExcepInfo&) = delete;
  ExcepInfo& operator=(const ExcepInfo&) = delete;

  EXCEPINFO* get() { return &e_; }
  const EXCEPINFO* operator->() const { return &e_; }
  void clear() { QuenlorClearExcepInfo(&e_); }

 private:
  EXCEPINFO e_{};
};

// A VARIANT that clears itself.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

// An owning interface pointer (any struct whose vtable starts with the
// IUnknown slots).
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  explicit Ptr(T* p) : p_(p) {}  // adopts a reference
  ~Ptr() { reset(); }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ptr& operator=(Ptr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr); p != nullptr) p->lpVtbl->Release(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

}  // namespace quenlor::com

#endif  // QUENLOR_PLATFORM_COM_COM_UTIL_H_
