// GUIDs, BSTR texts, VARIANT values and their coercion: the value types of
// the COM-style binary interface. All functions are thread-safe; they own
// nothing beyond what their arguments hand them.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/coding/coding.h"
#include "platform/com/com_util.h"
#include "quenlor/com_runtime.h"

extern "C" {

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// The ids of IUnknown, IClassFactory and IDispatch are the standard COM ones. They share their
// last eight bytes and differ only in Data1, and callers built against COM compare them bit for
// bit, so they must not change.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IQuenlorTypeInfo = {
    0x6B0E3A52, 0x1C4D, 0x4F7A, {0x9E, 0x21, 0x3D, 0x5C, 0x8A, 0x7B, 0x1F, 0x04}};
const IID IID_IQuenlorTypeLib = {
    0x6B0E3A52, 0x1C4D, 0x4F7A, {0x9E, 0x21, 0x3D, 0x5C, 0x8A, 0x7B, 0x1F, 0x05}};

// A null pointer equals nothing, not even another null pointer.
int IsEqualGUID(const GUID* a, const GUID* b) {
  if (a == nullptr || b == nullptr) return 0;
  return a->Data1 == b->Data1 && a->Data2 == b->Data2 && a->Data3 == b->Data3 &&
         std::memcmp(a->Data4, b->Data4, 8) == 0;
}

// The 39 characters are the 38 of the braced form plus the terminating zero. A null GUID prints as
// all zeros, and hex digits come out in upper case.
void QuenlorStringFromGUID(const GUID* g, char text[39]) {
  if (text == nullptr) return;
  if (g == nullptr) g = &GUID_NULL;
  std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g->Data1), g->Data2, g->Data3, g->Data4[0], g->Data4[1],
                g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
}

// Works in two passes: the first checks each character against the shape and collects the digit
// values, the second packs them into the fields. The result is written only after the whole text
// has passed, so a rejected text leaves *guid as it was. Either letter case and the braces are
// handled by the shape and digit checks; blanks around the text are refused.
HRESULT QuenlorGUIDFromString(const char* text, GUID* guid) {
  if (text == nullptr || guid == nullptr) return E_INVALIDARG;
  // Shape: {8-4-4-4-12}, hex digits anywhere but at the braces and dashes.
  static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  // The exact length keeps the loop below inside both the text and the shape, and guarantees that
  // 32 digits are collected.
  if (std::strlen(text) != 38) return E_INVALIDARG;
  uint8_t nibbles[32];
  int n = 0;
  for (int i = 0; i < 38; ++i) {
    const char c = text[i];
    if (kShape[i] != 'x') {
      if (c != kShape[i]) return E_INVALIDARG;
      continue;
    }
    const int v = quenlor::platform::HexDigitValue(c);
    if (v < 0) return E_INVALIDARG;
    nibbles[n++] = static_cast<uint8_t>(v);
  }
  // Packs digits with the most significant first: digits 1, C, 4, D become 0x1C4D.
  auto take = [&](int from, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  guid->Data1 = take(0, 8);
  guid->Data2 = static_cast<uint16_t>(take(8, 4));
  guid->Data3 = static_cast<uint16_t>(take(12, 4));
  // Data4 starts at digit 16 and takes two digits a byte, so i = 2 reads digits 20 and 21, the
  // first pair after the last dash.
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return S_OK;
}

// ---- BSTR --------------------------------------------------------------------

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // The product is taken in 64 bits because a length of 0x80000000 would wrap to 0 in 32 bits and
  // pass the check below.
  const uint64_t bytes = static_cast<uint64_t>(length) * 2;
  if (bytes > std::numeric_limits<uint32_t>::max() - 8) return nullptr;
  // The block is a 4-byte length, the text, then a 2-byte terminator; three units need 4 + 6 + 2 =
  // 12 bytes. The caller receives a pointer to the text, 4 bytes into the block, so it must be
  // released with SysFreeString and not with free().
  auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
  if (block == nullptr) return nullptr;
  const auto byte_count = static_cast<uint32_t>(bytes);
  // The prefix counts bytes, not units, and leaves out the terminator. It is what SysStringByteLen
  // reads back, so text with embedded zeros keeps its full length.
  std::memcpy(block, &byte_count, 4);
  auto* units = reinterpret_cast<OLECHAR*>(block + 4);
  if (text != nullptr) {
    std::memcpy(units, text, bytes);
  } else {
    // Without a source text the caller gets a zeroed buffer of the requested length to fill in.
    std::memset(units, 0, bytes);
  }
  units[length] = 0;
  return units;
}

// The length ends at the first zero unit; text with embedded zeros has to go through
// SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return SysAllocStringLen(text, n);
}

BSTR QuenlorSysAllocStringUtf8(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  return quenlor::com::AllocBstr(quenlor::com::Utf8ToUtf16(utf8));
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  // Steps back over the length prefix to the address that malloc returned.
  std::free(reinterpret_cast<unsigned char*>(text) - 4);
}

uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - 4, 4);
  return bytes;
}

uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

// The result comes from malloc and belongs to the caller, who releases it with QuenlorFreeUtf8.
// Null means that this allocation failed.
char* QuenlorBstrToUtf8(BSTR text) {
  const std::string utf8 = quenlor::com::Utf16ToUtf8(quenlor::com::BstrText(text));
  auto* out = static_cast<char*>(std::malloc(utf8.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, utf8.c_str(), utf8.size() + 1);
  return out;
}

void QuenlorFreeUtf8(char* utf8) { std::free(utf8); }

void QuenlorClearExcepInfo(EXCEPINFO* info) {
  if (info == nullptr) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  // Zeroing the pointers after the strings are freed makes a second call harmless. The structure
  // itself stays with the caller.
  std::memset(info, 0, sizeof *info);
}

// ---- VARIANT -----------------------------------------------------------------

void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

namespace {

bool KnownBase(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_I8:
      return true;
    default:
      return false;
  }
}

// Accepts a known base type, alone or with the BYREF and ARRAY flags. Any other flag bit stays in
// the base and makes it unknown. EMPTY and NULL have no data to point at or collect, so they take
// no flags, while VARIANT needs at least one because a variant cannot directly contain another by
// value.
bool ValidTag(VARTYPE vt) {
  const VARTYPE base = vt & ~(VT_BYREF | VT_ARRAY);
  if (!KnownBase(base)) return false;
  if ((base == VT_EMPTY || base == VT_NULL) && (vt & (VT_BYREF | VT_ARRAY))) return false;
  if (base == VT_VARIANT && !(vt & (VT_BYREF | VT_ARRAY))) return false;
  return true;
}

}  // namespace

// Releases what the variant owns and leaves it VT_EMPTY. A by-reference variant owns nothing, so
// only its pointer is dropped and the referenced value stays untouched.
HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!ValidTag(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(v->u.parray);
      // Returns before the reset, so the variant still holds the array when destroying it fails.
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->u.bstrVal);
    } else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->u.punkVal != nullptr) {
      v->u.punkVal->lpVtbl->Release(v->u.punkVal);
    }
  }
  VariantInit(v);
  return S_OK;
}

// Builds a complete copy before touching the destination, so a failed allocation leaves the
// destination intact, and clearing it cannot invalidate a source that it keeps alive. By-reference
// sources copy the pointer only: both variants then refer to the same storage.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!ValidTag(src->vt)) return DISP_E_BADVARTYPE;
  // Copying onto itself must stop here; otherwise the clear below would act on the source as well.
  if (dest == src) return S_OK;
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      copy.u.parray = nullptr;
      if (src->u.parray != nullptr) {
        const HRESULT hr = SafeArrayCopy(src->u.parray, &copy.u.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR) {
      copy.u.bstrVal = nullptr;
      if (src->u.bstrVal != nullptr) {
        copy.u.bstrVal = SysAllocStringLen(src->u.bstrVal, SysStringLen(src->u.bstrVal));
        if (copy.u.bstrVal == nullptr) return E_OUTOFMEMORY;
      }
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->u.punkVal != nullptr) {
      // The copied pointer is a second owner, so it needs its own reference for the later
      // VariantClear to release.
      src->u.punkVal->lpVtbl->AddRef(src->u.punkVal);
    }
  }
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    // The copy already owns a string, an array or a reference, which would leak if the destination
    // cannot be cleared.
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

namespace {

// The value of a by-value or by-reference VARIANT as a by-value shallow view
// (owning nothing). Fails for null pointers and unknown tags.
HRESULT Deref(const VARIANT* src, VARIANT* view, int depth = 0) {
  if (!ValidTag(src->vt)) return DISP_E_BADVARTYPE;
  if (!(src->vt & VT_BYREF)) {
    *view = *src;
    return S_OK;
  }
  if (src->u.byref == nullptr) return E_INVALIDARG;
  const VARTYPE base = src->vt & ~VT_BYREF;
  VariantInit(view);
  view->vt = base;
  // Arrays are handled before the switch, whose cases know only plain base types.
  if (base & VT_ARRAY) {
    view->u.parray = *src->u.pparray;
    return S_OK;
  }
  switch (base) {
    case VT_I2:
      view->u.iVal = *src->u.piVal;
      break;
    case VT_I4:
      view->u.lVal = *src->u.plVal;
      break;
    case VT_I8:
      view->u.llVal = *src->u.pllVal;
      break;
    case VT_R8:
      view->u.dblVal = *src->u.pdblVal;
      break;
    case VT_BOOL:
      view->u.boolVal = *src->u.pboolVal;
      break;
    case VT_ERROR:
      view->u.scode = *static_cast<HRESULT*>(src->u.byref);
      break;
    case VT_BSTR:
      view->u.bstrVal = *src->u.pbstrVal;
      break;
    case VT_DISPATCH:
      view->u.pdispVal = *src->u.ppdispVal;
      break;
    case VT_UNKNOWN:
      view->u.punkVal = *static_cast<IUnknown**>(src->u.byref);
      break;
    case VT_VARIANT:
      // A variant reached by reference; a chain of them is cut short.
      if (depth > 4) return DISP_E_TYPEMISMATCH;
      // Depths 0 to 4 are followed, so five nested references resolve and a sixth is refused. This
      // also ends the recursion when a variant refers to itself.
      return Deref(src->u.pvarVal, view, depth + 1);
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// A null BSTR gives empty text and succeeds. On failure the output holds the characters before the
// first non-ASCII one.
bool AsciiText(BSTR b, std::string* out) {
  const uint32_t n = SysStringLen(b);
  out->clear();
  for (uint32_t i = 0; i < n; ++i) {
    if (b[i] >= 0x80) return false;
    out->push_back(static_cast<char>(b[i]));
  }
  return true;
}

// Numeric text: optional blanks, an optional sign, a decimal number
// (fraction and exponent allowed), optional blanks.
HRESULT ParseNumber(BSTR b, double* out) {
  std::string s;
  if (!AsciiText(b, &s)) return DISP_E_TYPEMISMATCH;
  size_t begin = s.find_first_not_of(" \t");
  size_t end = s.find_last_not_of(" \t");
  if (begin == std::string::npos) return DISP_E_TYPEMISMATCH;
  // The view points into s, so s must stay unchanged while t is in use.
  std::string_view t(s.data() + begin, end - begin + 1);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // The sign is already removed, and from_chars would itself accept a minus. Requiring a digit or
  // a point here refuses "--5" as well as "inf" and "nan".
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) {
    return DISP_E_TYPEMISMATCH;
  }
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // The whole of the trimmed text must be consumed: "12 " is 12, but "12x" is a type mismatch.
  if (ec != std::errc() || ptr != t.data() + t.size()) return DISP_E_TYPEMISMATCH;
  *out = negative ? -v : v;
  return S_OK;
}

// Rounds to the nearest integer, exact halves to the even neighbour.
HRESULT RoundToInt64(double d, int64_t lo, int64_t hi, int64_t* out) {
  // NaN compares false with both limits, so the range check below would let it through.
  if (std::isnan(d)) return DISP_E_OVERFLOW;
  const double r = std::nearbyint(d);  // default rounding: to nearest, ties to even
  // The range is checked after rounding: for a 16-bit target 32767.4 becomes 32767 and fits, while
  // 32767.5 rounds to the even 32768 and overflows.
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return DISP_E_OVERFLOW;
  *out = static_cast<int64_t>(r);
  return S_OK;
}

// Expects a value already resolved by Deref, since by-reference tags match no case. EMPTY counts
// as 0, while NULL is a type mismatch. Fractions and numeric text are range-checked in
// RoundToInt64, the other types at the end.
HRESULT ToInteger(const VARIANT& v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t n;
  switch (v.vt) {
    case VT_EMPTY:
      n = 0;
      break;
    case VT_I2:
      n = v.u.iVal;
      break;
    case VT_I4:
      n = v.u.lVal;
      break;
    case VT_I8:
      n = v.u.llVal;
      break;
    case VT_BOOL:
      // Truth is -1, all bits set, and any nonzero stored value counts as true.
      n = v.u.boolVal != 0 ? -1 : 0;
      break;
    case VT_R8:
      return RoundToInt64(v.u.dblVal, lo, hi, out);
    case VT_BSTR: {
      double d;
      const HRESULT hr = ParseNumber(v.u.bstrVal, &d);
      if (FAILED(hr)) return hr;
      return RoundToInt64(d, lo, hi, out);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (n < lo || n > hi) return DISP_E_OVERFLOW;
  *out = n;
  return S_OK;
}

HRESULT ToDouble(const VARIANT& v, double* out) {
  switch (v.vt) {
    case VT_EMPTY:
      *out = 0;
      return S_OK;
    case VT_I2:
      *out = v.u.iVal;
      return S_OK;
    case VT_I4:
      *out = v.u.lVal;
      return S_OK;
    case VT_I8:
      *out = static_cast<double>(v.u.llVal);
      return S_OK;
    case VT_BOOL:
      *out = v.u.boolVal != 0 ? -1 : 0;
      return S_OK;
    case VT_R8:
      *out = v.u.dblVal;
      return S_OK;
    case VT_BSTR:
      return ParseNumber(v.u.bstrVal, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The new string belongs to the caller. A null source string becomes an allocated empty one, so a
// null result after the switch can only mean that memory ran out.
HRESULT ToText(const VARIANT& v, BSTR* out) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY:
      *out = SysAllocStringLen(u"", 0);
      break;
    case VT_BSTR:
      *out = SysAllocStringLen(v.u.bstrVal, SysStringLen(v.u.bstrVal));
      break;
    case VT_I2:
      std::snprintf(buf, sizeof buf, "%d", v.u.iVal);
      *out = QuenlorSysAllocStringUtf8(buf);
      break;
    case VT_I4:
      std::snprintf(buf, sizeof buf, "%d", v.u.lVal);
      *out = QuenlorSysAllocStringUtf8(buf);
      break;
    case VT_I8:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.u.llVal));
      *out = QuenlorSysAllocStringUtf8(buf);
      break;
    case VT_R8:
      // Fifteen significant digits, as the platform's number-to-text does.
      std::snprintf(buf, sizeof buf, "%.15G", v.u.dblVal);
      *out = QuenlorSysAllocStringUtf8(buf);
      break;
    case VT_BOOL:
      *out = QuenlorSysAllocStringUtf8(v.u.boolVal != 0 ? "True" : "False");
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Tries the two words first, in any letter case but without trimming, then falls back to a number:
// "TRUE" and "2" are true, "0" is false, and " true " is a type mismatch.
HRESULT ToBool(const VARIANT& v, VARIANT_BOOL* out) {
  if (v.vt == VT_BSTR) {
    std::string s;
    if (AsciiText(v.u.bstrVal, &s)) {
      if (quenlor::platform::EqualIgnoringAsciiCase(s, "true")) return *out = VARIANT_TRUE, S_OK;
      if (quenlor::platform::EqualIgnoringAsciiCase(s, "false")) return *out = VARIANT_FALSE, S_OK;
    }
  }
  double d;
  const HRESULT hr = ToDouble(v, &d);
  if (FAILED(hr)) return hr;
  *out = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

}  // namespace

// Resolves references, converts into a separate result and replaces the destination last. A failed
// conversion therefore leaves the destination unchanged, and the source may be the destination
// itself.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t /*flags*/, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Borrows the strings, arrays and objects of the source, so it must never be passed to
  // VariantClear.
  VARIANT view;
  HRESULT hr = Deref(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  result.vt = vt;
  switch (vt) {
    case VT_I2: {
      int64_t n;
      hr = ToInteger(view, INT16_MIN, INT16_MAX, &n);
      result.u.iVal = static_cast<int16_t>(n);
      break;
    }
    case VT_I4: {
      int64_t n;
      hr = ToInteger(view, INT32_MIN, INT32_MAX, &n);
      result.u.lVal = static_cast<int32_t>(n);
      break;
    }
    case VT_R8:
      hr = ToDouble(view, &result.u.dblVal);
      break;
    case VT_BOOL:
      hr = ToBool(view, &result.u.boolVal);
      break;
    case VT_BSTR:
      hr = ToText(view, &result.u.bstrVal);
      break;
    default:
      // Types without a conversion of their own, such as I8, interfaces and arrays, are accepted
      // only when the source already has that type. The view never carries BYREF, so asking for a
      // by-reference type fails as a mismatch.
      if (view.vt != vt) return ValidTag(vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
      // Same type: a deep copy.
      hr = VariantCopy(&result, &view);
      break;
  }
  if (FAILED(hr)) return hr;
  if (dest == src) {
    // Coercing in place: the source is replaced only after success.
    VariantClear(dest);
  } else {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      // The result has not been handed over yet, so its contents are released here.
      VariantClear(&result);
      return hr;
    }
  }
  *dest = result;
  return S_OK;
}

}  // extern "C"
