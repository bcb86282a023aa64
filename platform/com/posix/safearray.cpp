// SAFEARRAY: self-describing arrays with any number of dimensions and any
// lower bound per dimension. Each array is one allocation: a hidden header
// holding the element type, the SAFEARRAY descriptor with its bounds, and
// the elements (first dimension fastest). Thread-safe as far as distinct
// arrays go; one array must not be changed from two threads at once.
#include <cstdlib>
#include <cstring>
#include <new>

#include "quenlor/com_runtime.h"

namespace {

// Sits right before the descriptor.
struct Header {
  // Set once by SafeArrayCreate; destroy, get, put and copy read it to tell plain values from
  // elements that own memory.
  VARTYPE vt;
  uint16_t reserved[3];
  uint64_t pad;  // keeps the descriptor 16-byte aligned
};

// Works only for descriptors made by SafeArrayCreate. The header opens the allocation, so this is
// also the pointer to free.
Header* HeaderOf(SAFEARRAY* a) { return reinterpret_cast<Header*>(a) - 1; }

// Zero marks a type that SafeArrayCreate refuses. A new type that owns memory also needs its own
// branch in destroy, get, put and copy, because the fallback there treats elements as plain bytes.
uint32_t ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
      return 2;
    case VT_I4:
      return 4;
    case VT_R8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Zero as soon as one dimension is empty.
uint64_t ElementCount(const SAFEARRAY* a) {
  uint64_t n = 1;
  for (uint16_t d = 0; d < a->cDims; ++d) n *= a->rgsabound[d].cElements;
  return n;
}

// Offset (in elements) of the element at `indices`, or false when one is out
// of range.
bool Offset(const SAFEARRAY* a, const int32_t* indices, uint64_t* offset) {
  // With bounds of 3 elements from 1 and 4 elements from 0, indices (2, 3) become 1 and 3 relative
  // to the lower bounds, giving 1 * 1 + 3 * 3 = 10. `indices` must hold one entry per dimension.
  uint64_t off = 0, stride = 1;
  for (uint16_t d = 0; d < a->cDims; ++d) {
    const SAFEARRAYBOUND& b = a->rgsabound[d];
    // Widened to 64 bits because an index minus a negative lower bound can exceed 32 bits.
    const int64_t rel = static_cast<int64_t>(indices[d]) - b.lLbound;
    if (rel < 0 || rel >= static_cast<int64_t>(b.cElements)) return false;
    off += static_cast<uint64_t>(rel) * stride;
    stride *= b.cElements;
  }
  *offset = off;
  return true;
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint16_t dims, const SAFEARRAYBOUND* bounds) {
  const uint32_t size = ElementSize(vt);
  if (size == 0 || dims == 0 || bounds == nullptr) return nullptr;
  uint64_t count = 1;
  for (uint16_t d = 0; d < dims; ++d) {
    count *= bounds[d].cElements;
    // Checking after each factor keeps the product from wrapping: at most 2^32 times a 32-bit
    // count fits in 64 bits. 65536 by 65536 is just accepted; a further dimension of 2 is refused.
    if (count > (uint64_t{1} << 32)) return nullptr;
  }
  // SAFEARRAY already contains one bound, hence dims - 1. The descriptor is rounded up to 16 bytes
  // so that the elements start aligned: 40 bytes would take 48.
  const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  const size_t data_offset = sizeof(Header) + ((descriptor + 15) & ~size_t{15});
  // Zero filling matters: strings start null, variants start as VT_EMPTY and the lock count starts
  // at 0, so the array can be destroyed before it is filled.
  auto* block = static_cast<unsigned char*>(std::calloc(1, data_offset + count * size));
  if (block == nullptr) return nullptr;
  auto* header = reinterpret_cast<Header*>(block);
  header->vt = vt;
  auto* a = reinterpret_cast<SAFEARRAY*>(block + sizeof(Header));
  a->cDims = dims;
  a->cbElements = size;
  a->pvData = block + data_offset;
  for (uint16_t d = 0; d < dims; ++d) a->rgsabound[d] = bounds[d];
  return a;
}

// A count of 0 gives a valid empty array, whose upper bound is lbound - 1.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count) {
  const SAFEARRAYBOUND bound = {count, lbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// A locked array is refused before anything is freed, so the caller still owns it and can unlock
// and retry. Elements that own memory are released before the block that holds them.
HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (a == nullptr) return S_OK;
  if (a->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  const VARTYPE vt = HeaderOf(a)->vt;
  const uint64_t n = ElementCount(a);
  if (vt == VT_BSTR) {
    auto* items = static_cast<BSTR*>(a->pvData);
    for (uint64_t i = 0; i < n; ++i) SysFreeString(items[i]);
  } else if (vt == VT_VARIANT) {
    auto* items = static_cast<VARIANT*>(a->pvData);
    for (uint64_t i = 0; i < n; ++i) VariantClear(&items[i]);
  }
  std::free(HeaderOf(a));
  return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* a) { return a == nullptr ? 0 : a->cDims; }

// The element size could not tell the type: a double and a string pointer both take 8 bytes on a
// 64-bit system.
HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (a == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = HeaderOf(a)->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, uint32_t dim, int32_t* lbound) {
  if (a == nullptr || lbound == nullptr) return E_INVALIDARG;
  // Dimensions count from 1 here, while the bounds are stored from 0.
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *lbound = a->rgsabound[dim - 1].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, uint32_t dim, int32_t* ubound) {
  if (a == nullptr || ubound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  // A lower bound of 1 with 5 elements gives 5.
  const SAFEARRAYBOUND& b = a->rgsabound[dim - 1];
  // The 32-bit upper bound wraps as the platform's does for huge arrays.
  *ubound = static_cast<int32_t>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

namespace {

// The element at these indices (one per dimension), or null when one is out
// of range.
void* ElementAt(SAFEARRAY* a, const int32_t* indices) {
  uint64_t off;
  if (!Offset(a, indices, &off)) return nullptr;
  return static_cast<unsigned char*>(a->pvData) + off * a->cbElements;
}

}  // namespace

// The caller receives its own copy of a string or variant and must free it. `value` is overwritten
// without being freed, so it must not hold anything owned.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const int32_t* indices, void* value) {
  if (a == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
  void* element = ElementAt(a, indices);
  if (element == nullptr) return DISP_E_BADINDEX;
  const VARTYPE vt = HeaderOf(a)->vt;
  if (vt == VT_BSTR) {
    BSTR src = *static_cast<BSTR*>(element);
    BSTR copy = src == nullptr ? nullptr : SysAllocStringLen(src, SysStringLen(src));
    if (src != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(value) = copy;
    return S_OK;
  }
  if (vt == VT_VARIANT) {
    auto* out = static_cast<VARIANT*>(value);
    // VariantCopy clears its target first, so the caller's possibly uninitialized storage has to
    // become a valid empty variant.
    VariantInit(out);
    return VariantCopy(out, static_cast<VARIANT*>(element));
  }
  std::memcpy(value, element, a->cbElements);
  return S_OK;
}

// For strings `value` is the BSTR itself, not a pointer to one as in SafeArrayGetElement; a null
// string is therefore refused as a null argument.
HRESULT SafeArrayPutElement(SAFEARRAY* a, const int32_t* indices, const void* value) {
  if (a == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
  void* element = ElementAt(a, indices);
  if (element == nullptr) return DISP_E_BADINDEX;
  const VARTYPE vt = HeaderOf(a)->vt;
  if (vt == VT_BSTR) {
    const OLECHAR* src = static_cast<const OLECHAR*>(value);
    BSTR copy = SysAllocStringLen(src, SysStringLen(const_cast<BSTR>(src)));
    // The old string is freed only after the copy exists, so a failure leaves the element
    // unchanged, and storing an element's own string back into it works.
    if (copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*static_cast<BSTR*>(element));
    *static_cast<BSTR*>(element) = copy;
    return S_OK;
  }
  if (vt == VT_VARIANT)
    return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
  std::memcpy(element, value, a->cbElements);
  return S_OK;
}

// A plain counter that blocks nobody: in this file it only makes SafeArrayDestroy refuse. Element
// access does not look at it.
HRESULT SafeArrayLock(SAFEARRAY* a) {
  if (a == nullptr) return E_INVALIDARG;
  ++a->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
  if (a == nullptr) return E_INVALIDARG;
  // Without this check the unsigned count would wrap and the array could no longer be destroyed.
  if (a->cLocks == 0) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

// Makes a deep copy that starts unlocked, whatever the lock count of the source. `*copy` stays
// null unless every element was copied.
HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
  if (a == nullptr || copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  const VARTYPE vt = HeaderOf(a)->vt;
  SAFEARRAY* c = SafeArrayCreate(vt, a->cDims, a->rgsabound);
  if (c == nullptr) return E_OUTOFMEMORY;
  const uint64_t n = ElementCount(a);
  if (vt == VT_BSTR) {
    auto* from = static_cast<BSTR*>(a->pvData);
    auto* to = static_cast<BSTR*>(c->pvData);
    for (uint64_t i = 0; i < n; ++i) {
      // The zeroed target already holds null, so a null string stays null instead of becoming an
      // empty one.
      if (from[i] == nullptr) continue;
      to[i] = SysAllocStringLen(from[i], SysStringLen(from[i]));
      // The elements not reached yet are still null, so destroying the half-filled copy frees just
      // what was allocated.
      if (to[i] == nullptr) return SafeArrayDestroy(c), E_OUTOFMEMORY;
    }
  } else if (vt == VT_VARIANT) {
    auto* from = static_cast<VARIANT*>(a->pvData);
    auto* to = static_cast<VARIANT*>(c->pvData);
    for (uint64_t i = 0; i < n; ++i) {
      const HRESULT hr = VariantCopy(&to[i], &from[i]);
      if (FAILED(hr)) return SafeArrayDestroy(c), hr;
    }
  } else {
    std::memcpy(c->pvData, a->pvData, n * a->cbElements);
  }
  *copy = c;
  return S_OK;
}

}  // extern "C"
