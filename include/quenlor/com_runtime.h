/* The COM-style runtime of Quenlor, for C99 and C++ clients and servers.
 *
 * Result codes, GUIDs, BSTR texts, VARIANT values, SAFEARRAY arrays, the
 * IUnknown, IDispatch and IClassFactory tables, a small type-description
 * interface, and the activation calls that create a registered class by
 * ProgID through the registry of the machine root. Nothing here is
 * particular to one component: the `Users` component's own interface is in
 * <quenlor/com_users.h>, and <quenlor/quenlor_com.h> includes both.
 * The functions are implemented by libquenlor_com.so; link against it only.
 *
 * Interfaces are C structs whose first member points at a table of function
 * pointers; every call returns an HRESULT (except AddRef and Release, which
 * return the new reference count). Tables only ever grow at their end, so a
 * client built against an older header keeps working.
 *
 * Ownership: out parameters are AddRef'd (interfaces) or freshly allocated
 * (BSTR, SAFEARRAY, VARIANT contents) by the callee and released or freed by
 * the caller; in parameters stay with the caller. A null BSTR is the empty
 * text.
 *
 * Threading: the runtime functions (BSTR, VARIANT, SAFEARRAY, activation) are
 * thread-safe. Objects live in the apartment of the thread that created
 * them: any call other than AddRef and Release made from another thread
 * fails with RPC_E_WRONG_THREAD.
 */
#ifndef QUENLOR_COM_RUNTIME_H_
#define QUENLOR_COM_RUNTIME_H_

#include <stddef.h>
#include <stdint.h>

/* C99 or later, or C++11 or later (char16_t). */
#if defined(__cplusplus) ? __cplusplus < 201103L \
                         : !defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L
#error "the Quenlor COM headers need C99 or later, or C++11 or later"
#endif

#if defined(_WIN32)
/* defined with the platform's declarations below */
#elif defined(__GNUC__)
#define QUENLOR_COM_API __attribute__((visibility("default")))
#else
#define QUENLOR_COM_API
#endif

/* The binary layout of the structures below, checked where the compiler can
 * (C++11, C11); C99 clients rely on the same layout unchecked. */
#if defined(__cplusplus)
#define QUENLOR_COM_LAYOUT(cond, text) static_assert(cond, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUENLOR_COM_LAYOUT(cond, text) _Static_assert(cond, text)
#else
#define QUENLOR_COM_LAYOUT(cond, text) struct quenlor_com_layout_unchecked
#endif

/* Kinds, flags and invocation kinds of described types and members, as
 * the platform numbers them. */
#define QUENLOR_TKIND_INTERFACE 0
#define QUENLOR_TKIND_COCLASS 1
/* Flags of a described type. */
#define QUENLOR_TYPEFLAG_CREATABLE 0x0002
#define QUENLOR_TYPEFLAG_HIDDEN 0x0010
#define QUENLOR_TYPEFLAG_DUAL 0x0040
#define QUENLOR_TYPEFLAG_NONEXTENSIBLE 0x0080
#define QUENLOR_TYPEFLAG_OLEAUTOMATION 0x0100
/* Invocation kinds of a member. */
#define QUENLOR_INVOKE_FUNC 1
#define QUENLOR_INVOKE_PROPERTYGET 2

#if defined(_WIN32)
/* ---- On Windows: the platform's own declarations ------------------------- */
/* Windows provides every type, code, interface and runtime function of this
 * header itself (<windows.h>, <oleauto.h>; oleaut32, ole32 and uuid), and
 * this header maps onto those: a component or client written against it
 * builds on both. Interfaces are the C form (CINTERFACE, a first member
 * lpVtbl, also in C++), unions are nameless (reach a VARIANT's value with
 * V_UNION(v, member), which works on both), and in C++ an interface
 * identifier is passed by pointer (REFIID is `const IID*`), as in C. Include
 * this header before any Windows header. What exists only in our own
 * runtime (its type-description interface, activation through the machine
 * root) is not declared here: a Windows program uses CoCreateInstance and
 * ITypeInfo. */
#if defined(__cplusplus) && defined(_REFIID_DEFINED) && !defined(QUENLOR_COM_POINTER_REFS)
#error "include quenlor/com_runtime.h before any Windows header"
#endif
#ifndef CINTERFACE
#define CINTERFACE
#endif
#ifndef _FORCENAMELESSUNION
#define _FORCENAMELESSUNION
#endif
#if defined(__cplusplus) && !defined(QUENLOR_COM_POINTER_REFS)
#define QUENLOR_COM_POINTER_REFS 1
#define _REFGUID_DEFINED
#define REFGUID const GUID*
#define _REFIID_DEFINED
#define REFIID const IID*
#define _REFCLSID_DEFINED
#define REFCLSID const IID*
#define _REFFMTID_DEFINED
#define REFFMTID const IID*
/* The system's C++ IsEqualGUID takes references; ours below takes pointers. */
#define _SYS_GUID_OPERATORS_
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
#include <string.h>

/* Exports are listed in the library's module-definition file. */
#define QUENLOR_COM_API
/* The calling convention of interface methods and of the library exports
 * (stdcall on 32-bit x86, the only convention elsewhere). */
#define QUENLOR_STDCALL STDMETHODCALLTYPE
/* The member of a VARIANT at which its value starts. */
#define QUENLOR_VARIANT_VALUE llVal

/* The type description an IDispatch hands out. */
typedef ITypeInfo IQuenlorTypeInfo;

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
static inline int IsEqualGUID(const GUID* a, const GUID* b) {
  return memcmp(a, b, sizeof(GUID)) == 0;
}
#endif

/* Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters and a NUL)
 * into text[39]. */
static inline void QuenlorStringFromGUID(const GUID* g, char text[39]) {
  static const char kDigits[] = "0123456789ABCDEF";
  unsigned char bytes[16];
  int i, at = 0;
  for (i = 0; i < 4; ++i) bytes[i] = (unsigned char)(g->Data1 >> (24 - 8 * i));
  bytes[4] = (unsigned char)(g->Data2 >> 8);
  bytes[5] = (unsigned char)g->Data2;
  bytes[6] = (unsigned char)(g->Data3 >> 8);
  bytes[7] = (unsigned char)g->Data3;
  for (i = 0; i < 8; ++i) bytes[8 + i] = g->Data4[i];
  text[at++] = '{';
  for (i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0xF];
  }
  text[at++] = '}';
  text[at] = '\0';
}

/* A BSTR from UTF-8 (invalid sequences become U+FFFD); null for null. */
static inline BSTR QuenlorSysAllocStringUtf8(const char* utf8) {
  int n;
  BSTR b;
  if (utf8 == NULL) return NULL;
  n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
  if (n <= 0) return NULL;
  b = SysAllocStringLen(NULL, (UINT)(n - 1));
  if (b != NULL) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, b, n);
  return b;
}

/* UTF-8 form of a BSTR, NUL-terminated, freed with QuenlorFreeUtf8; null
 * when out of memory. */
static inline char* QuenlorBstrToUtf8(BSTR text) {
  const int len = (int)SysStringLen(text);
  const int n = len == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, len, NULL, 0, NULL, NULL);
  char* out = (char*)CoTaskMemAlloc((SIZE_T)n + 1);
  if (out == NULL) return NULL;
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, len, out, n, NULL, NULL);
  out[n] = '\0';
  return out;
}
static inline void QuenlorFreeUtf8(char* utf8) { CoTaskMemFree(utf8); }

/* Frees the three texts of an EXCEPINFO and zeroes it. */
static inline void QuenlorClearExcepInfo(EXCEPINFO* info) {
  if (info == NULL) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  memset(info, 0, sizeof *info);
}

typedef HRESULT(STDAPICALLTYPE* DllGetClassObjectFn)(REFCLSID clsid, REFIID iid, void** out);
typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowFn)(void);
typedef HRESULT(STDAPICALLTYPE* DllRegisterServerFn)(void);
typedef HRESULT(STDAPICALLTYPE* DllUnregisterServerFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#else /* our own runtime */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types --------------------------------------------------------- */

typedef int32_t HRESULT;      /* result code: negative is failure */
typedef int32_t DISPID;       /* dispatch identifier of a member */
typedef uint32_t LCID;        /* locale identifier (ignored) */
typedef uint16_t VARTYPE;     /* VARIANT type tag */
typedef int16_t VARIANT_BOOL; /* -1 true, 0 false */
#ifdef __cplusplus
typedef char16_t OLECHAR; /* a UTF-16 code unit */
#else
typedef uint16_t OLECHAR; /* a UTF-16 code unit (char16_t in C++) */
#endif
typedef OLECHAR* BSTR; /* length-prefixed UTF-16 text, see SysAllocString */
typedef uint32_t ULONG; /* a reference count (AddRef, Release) */

/* The calling convention of interface methods and library exports (the
 * platform's only one here). */
#define QUENLOR_STDCALL

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* ---- Result codes -------------------------------------------------------- */

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010E)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)
#define DISP_E_BADINDEX ((HRESULT)0x8002000B)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000F)

/* ---- GUIDs --------------------------------------------------------------- */

typedef struct GUID {
  uint32_t Data1;   /* first 8 hex digits */
  uint16_t Data2;   /* next 4 */
  uint16_t Data3;   /* next 4 */
  uint8_t Data4[8]; /* last 16, in text order */
} GUID;
typedef GUID IID;   /* an interface identifier */
typedef GUID CLSID; /* a class identifier */

QUENLOR_COM_API extern const GUID GUID_NULL;        /* all zeros: the iid of GetIDsOfNames/Invoke */
QUENLOR_COM_API extern const IID IID_IUnknown;      /* {00000000-0000-0000-C000-000000000046} */
QUENLOR_COM_API extern const IID IID_IClassFactory; /* {00000001-0000-0000-C000-000000000046} */
QUENLOR_COM_API extern const IID IID_IDispatch;     /* {00020400-0000-0000-C000-000000000046} */
QUENLOR_COM_API extern const IID IID_IQuenlorTypeInfo; /* {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F04} */
QUENLOR_COM_API extern const IID IID_IQuenlorTypeLib;  /* {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F05} */

/* Nonzero when the two GUIDs are equal. */
QUENLOR_COM_API int IsEqualGUID(const GUID* a, const GUID* b);
/* Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters and a NUL)
 * into text[39]. */
QUENLOR_COM_API void QuenlorStringFromGUID(const GUID* guid, char text[39]);
/* Parses the braced form (hex digits in any case). S_OK, or E_INVALIDARG. */
QUENLOR_COM_API HRESULT QuenlorGUIDFromString(const char* text, GUID* guid);

/* ---- BSTR ---------------------------------------------------------------- */
/* A BSTR points at UTF-16 code units, preceded by a 4-byte count of BYTES
 * (terminator not counted) and followed by a 2-byte NUL. Embedded NULs are
 * allowed. Every function accepts a null BSTR as the empty text. */

/* A copy of the NUL-terminated text; null for a null argument or no memory. */
QUENLOR_COM_API BSTR SysAllocString(const OLECHAR* text);
/* A text of `length` code units copied from `text` (zeros when text is null). */
QUENLOR_COM_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
/* A BSTR from UTF-8 (invalid sequences become U+FFFD); for C and script clients. */
QUENLOR_COM_API BSTR QuenlorSysAllocStringUtf8(const char* utf8);
/* Frees a BSTR; a null BSTR is ignored. */
QUENLOR_COM_API void SysFreeString(BSTR text);
/* Length in code units (0 for null). */
QUENLOR_COM_API uint32_t SysStringLen(BSTR text);
/* Length in bytes (0 for null). */
QUENLOR_COM_API uint32_t SysStringByteLen(BSTR text);
/* UTF-8 form of a BSTR in a malloc'd NUL-terminated buffer (free with
 * QuenlorFreeUtf8); null when out of memory. */
QUENLOR_COM_API char* QuenlorBstrToUtf8(BSTR text);
/* Frees a buffer returned by QuenlorBstrToUtf8. */
QUENLOR_COM_API void QuenlorFreeUtf8(char* utf8);

/* ---- VARIANT ------------------------------------------------------------- */

enum VARENUM {
  VT_EMPTY = 0,      /* nothing */
  VT_NULL = 1,       /* a database Null */
  VT_I2 = 2,         /* iVal */
  VT_I4 = 3,         /* lVal */
  VT_R8 = 5,         /* dblVal */
  VT_BSTR = 8,       /* bstrVal */
  VT_DISPATCH = 9,   /* pdispVal */
  VT_ERROR = 10,     /* scode */
  VT_BOOL = 11,      /* boolVal */
  VT_VARIANT = 12,   /* pvarVal, only with VT_BYREF */
  VT_UNKNOWN = 13,   /* punkVal */
  VT_I8 = 20,        /* llVal */
  VT_ARRAY = 0x2000, /* flag: parray */
  VT_BYREF = 0x4000  /* flag: pointer to the value */
};

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

typedef struct VARIANT {
  VARTYPE vt;          /* VARENUM tag */
  uint16_t wReserved1; /* reserved */
  uint16_t wReserved2; /* reserved */
  uint16_t wReserved3; /* reserved */
  union {
    int64_t llVal;                /* VT_I8 */
    int32_t lVal;                 /* VT_I4 */
    int16_t iVal;                 /* VT_I2 */
    double dblVal;                /* VT_R8 */
    VARIANT_BOOL boolVal;         /* VT_BOOL */
    HRESULT scode;                /* VT_ERROR */
    BSTR bstrVal;                 /* VT_BSTR */
    struct IUnknown* punkVal;     /* VT_UNKNOWN */
    struct IDispatch* pdispVal;   /* VT_DISPATCH */
    struct SAFEARRAY* parray;     /* VT_ARRAY | type */
    int16_t* piVal;               /* VT_BYREF | VT_I2 */
    int32_t* plVal;               /* VT_BYREF | VT_I4 */
    int64_t* pllVal;              /* VT_BYREF | VT_I8 */
    double* pdblVal;              /* VT_BYREF | VT_R8 */
    VARIANT_BOOL* pboolVal;       /* VT_BYREF | VT_BOOL */
    BSTR* pbstrVal;               /* VT_BYREF | VT_BSTR */
    struct IDispatch** ppdispVal; /* VT_BYREF | VT_DISPATCH */
    struct SAFEARRAY** pparray;   /* VT_BYREF | VT_ARRAY | type */
    struct VARIANT* pvarVal;      /* VT_BYREF | VT_VARIANT */
    void* byref;                  /* any VT_BYREF form */
    void* reserved_pair[2];       /* keeps the value 16 bytes wide */
  } u;                            /* the value, at offset 8 */
} VARIANT;
typedef VARIANT VARIANTARG; /* an argument of Invoke */


/* Sets vt to VT_EMPTY. */
QUENLOR_COM_API void VariantInit(VARIANT* v);
/* Frees what the VARIANT owns (BSTR, array, interface reference) and sets
 * it to VT_EMPTY. By-reference forms own nothing. E_INVALIDARG for null,
 * DISP_E_BADVARTYPE for an unknown tag. */
QUENLOR_COM_API HRESULT VariantClear(VARIANT* v);
/* Clears dest, then makes it a deep copy of src (BSTR and array copied,
 * interfaces AddRef'd). */
QUENLOR_COM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
/* Coerces src to type vt (VT_I2, VT_I4, VT_R8, VT_BSTR, VT_BOOL) into dest,
 * which is cleared first and may equal src. By-reference values are read
 * through their pointer. Text to integer parses and rounds halves to even;
 * non-numeric text and Null give DISP_E_TYPEMISMATCH; out of range gives
 * DISP_E_OVERFLOW. `flags` is reserved (0). */
QUENLOR_COM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags,
                                          VARTYPE vt);

/* ---- SAFEARRAY ----------------------------------------------------------- */

typedef struct SAFEARRAYBOUND {
  uint32_t cElements; /* element count of the dimension */
  int32_t lLbound;    /* index of its first element (any value) */
} SAFEARRAYBOUND;

typedef struct SAFEARRAY {
  uint16_t cDims;              /* number of dimensions */
  uint16_t fFeatures;          /* feature flags (0 here) */
  uint32_t cbElements;         /* size of one element in bytes (2 for VT_I2) */
  uint32_t cLocks;             /* lock count; a locked array cannot be destroyed */
  void* pvData;                /* the elements, first dimension fastest */
  SAFEARRAYBOUND rgsabound[1]; /* one bound per dimension, dimension 1 first */
} SAFEARRAY;


/* A one-dimensional array of `count` zeroed elements of type vt (VT_I2,
 * VT_I4 or VT_R8) whose first index is lbound. Null when out of memory or for
 * another type. */
QUENLOR_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count);
/* An array of any number of dimensions (bounds[0] is dimension 1). */
QUENLOR_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint16_t dims, const SAFEARRAYBOUND* bounds);
/* Frees the array and its elements; null is ignored (S_OK);
 * DISP_E_ARRAYISLOCKED while locked. */
QUENLOR_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
/* Number of dimensions (0 for null). */
QUENLOR_COM_API uint32_t SafeArrayGetDim(SAFEARRAY* array);
/* Element type of an array made by SafeArrayCreate*. */
QUENLOR_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
/* Lower and upper bound of dimension `dim` (1-based); DISP_E_BADINDEX for a
 * bad dimension, E_INVALIDARG for null pointers. */
QUENLOR_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, int32_t* lbound);
QUENLOR_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, int32_t* ubound);
/* Copies one element (indices: one per dimension, dimension 1 first) to or
 * from *value; DISP_E_BADINDEX for an index out of range. */
QUENLOR_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indices, void* value);
QUENLOR_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indices,
                                            const void* value);
/* Lock and unlock (balanced). */
QUENLOR_COM_API HRESULT SafeArrayLock(SAFEARRAY* array);
QUENLOR_COM_API HRESULT SafeArrayUnlock(SAFEARRAY* array);
/* A deep copy. */
QUENLOR_COM_API HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

/* ---- Invoke arguments ---------------------------------------------------- */

typedef struct DISPPARAMS {
  VARIANTARG* rgvarg;        /* arguments, LAST argument first */
  DISPID* rgdispidNamedArgs; /* ids of the named arguments (the first slots) */
  uint32_t cArgs;            /* argument count */
  uint32_t cNamedArgs;       /* named argument count */
} DISPPARAMS;

typedef struct EXCEPINFO {
  uint16_t wCode;          /* 0 when scode is used */
  uint16_t wReserved;      /* reserved */
  BSTR bstrSource;         /* source of the error ("Quenlor.Users") */
  BSTR bstrDescription;    /* description ("Overflow", ...) */
  BSTR bstrHelpFile;       /* null */
  uint32_t dwHelpContext;  /* 0 */
  void* pvReserved;        /* reserved */
  void* pfnDeferredFillIn; /* null */
  HRESULT scode;           /* the error code, e.g. 0x800A0006 */
} EXCEPINFO;

/* Frees the three texts of an EXCEPINFO and zeroes it. */
QUENLOR_COM_API void QuenlorClearExcepInfo(EXCEPINFO* info);

#define DISPATCH_METHOD 1
#define DISPATCH_PROPERTYGET 2
#define DISPATCH_PROPERTYPUT 4
#define DISPATCH_PROPERTYPUTREF 8

#define DISPID_UNKNOWN ((DISPID)-1)
#define DISPID_VALUE ((DISPID)0)

/* ---- IUnknown ------------------------------------------------------------ */

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
  /* 0: the interface `iid` of this object, AddRef'd, in *out. */
  HRESULT (*QueryInterface)(IUnknown* This, const IID* iid, void** out);
  /* 1: adds a reference; returns the new count. */
  uint32_t (*AddRef)(IUnknown* This);
  /* 2: drops a reference, freeing the object at zero; returns the new count. */
  uint32_t (*Release)(IUnknown* This);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* lpVtbl; /* the function table */
};

/* ---- Type description ---------------------------------------------------- */

typedef struct IQuenlorTypeInfo IQuenlorTypeInfo;
typedef struct IQuenlorTypeInfoVtbl {
  HRESULT (*QueryInterface)(IQuenlorTypeInfo* This, const IID* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IQuenlorTypeInfo* This);                                    /* 1 */
  uint32_t (*Release)(IQuenlorTypeInfo* This);                                   /* 2 */
  /* 3: the type's name ("_Users"). */
  HRESULT (*GetName)(IQuenlorTypeInfo* This, BSTR* name);
  /* 4: its GUID. */
  HRESULT (*GetGuid)(IQuenlorTypeInfo* This, GUID* guid);
  /* 5: QUENLOR_TKIND_* and QUENLOR_TYPEFLAG_* bits. */
  HRESULT (*GetTypeAttr)(IQuenlorTypeInfo* This, int32_t* kind, uint32_t* flags);
  /* 6: number of members (functions of an interface, interfaces of a coclass). */
  HRESULT (*GetMemberCount)(IQuenlorTypeInfo* This, uint32_t* count);
  /* 7: member `index`: name, dispatch identifier (0 for a coclass's
   * interface), QUENLOR_INVOKE_* kind, result type (VT_EMPTY for none) and
   * parameter count. DISP_E_BADINDEX for a bad index. Null outs are skipped. */
  HRESULT (*GetMember)
  (IQuenlorTypeInfo* This, uint32_t index, BSTR* name, DISPID* dispid, uint32_t* invkind,
   VARTYPE* result_type, uint32_t* param_count);
  /* 8: parameter `param` of member `index`: name and type (VT_BYREF and
   * VT_ARRAY forms included). DISP_E_BADINDEX for bad indexes. */
  HRESULT (*GetParam)
  (IQuenlorTypeInfo* This, uint32_t index, uint32_t param, BSTR* name, VARTYPE* type);
  /* 9: the member named `name` (ignoring case): its index, or DISP_E_UNKNOWNNAME. */
  HRESULT (*FindMember)(IQuenlorTypeInfo* This, const OLECHAR* name, uint32_t* index);
} IQuenlorTypeInfoVtbl;
struct IQuenlorTypeInfo {
  const IQuenlorTypeInfoVtbl* lpVtbl; /* the function table */
};

typedef struct IQuenlorTypeLib IQuenlorTypeLib;
typedef struct IQuenlorTypeLibVtbl {
  HRESULT (*QueryInterface)(IQuenlorTypeLib* This, const IID* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IQuenlorTypeLib* This);                                    /* 1 */
  uint32_t (*Release)(IQuenlorTypeLib* This);                                   /* 2 */
  /* 3: the library's name, GUID and version. */
  HRESULT (*GetLibAttr)
  (IQuenlorTypeLib* This, BSTR* name, GUID* libid, uint16_t* major, uint16_t* minor);
  /* 4: the library's description text. */
  HRESULT (*GetDocString)(IQuenlorTypeLib* This, BSTR* text);
  /* 5: number of described types. */
  HRESULT (*GetTypeInfoCount)(IQuenlorTypeLib* This, uint32_t* count);
  /* 6: type `index`, AddRef'd; DISP_E_BADINDEX for a bad index. */
  HRESULT (*GetTypeInfo)(IQuenlorTypeLib* This, uint32_t index, IQuenlorTypeInfo** info);
  /* 7: the type with this GUID; E_INVALIDARG when there is none. */
  HRESULT (*GetTypeInfoOfGuid)(IQuenlorTypeLib* This, const GUID* guid, IQuenlorTypeInfo** info);
} IQuenlorTypeLibVtbl;
struct IQuenlorTypeLib {
  const IQuenlorTypeLibVtbl* lpVtbl; /* the function table */
};

/* The type library embedded in a component library file; E_FAIL when the
 * file cannot be read, E_INVALIDARG when it holds none. */
QUENLOR_COM_API HRESULT QuenlorLoadTypeLib(const char* library_path, IQuenlorTypeLib** lib);
/* A type library from its text form (the form embedded in a component). */
QUENLOR_COM_API HRESULT QuenlorCreateTypeLibFromText(const char* text, size_t length,
                                                     IQuenlorTypeLib** lib);

/* ---- IDispatch ----------------------------------------------------------- */

typedef struct IDispatch IDispatch;
typedef struct IDispatchVtbl {
  HRESULT (*QueryInterface)(IDispatch* This, const IID* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IDispatch* This);                                    /* 1 */
  uint32_t (*Release)(IDispatch* This);                                   /* 2 */
  /* 3: 1 when a type description is available, else 0. */
  HRESULT (*GetTypeInfoCount)(IDispatch* This, uint32_t* count);
  /* 4: the type description (index 0); DISP_E_BADINDEX otherwise. */
  HRESULT (*GetTypeInfo)(IDispatch* This, uint32_t index, LCID lcid, IQuenlorTypeInfo** info);
  /* 5: identifiers of names[0] (the member) and its parameters; iid must be
   * GUID_NULL; unknown names give DISP_E_UNKNOWNNAME with DISPID_UNKNOWN. */
  HRESULT (*GetIDsOfNames)
  (IDispatch* This, const IID* iid, OLECHAR** names, uint32_t count, LCID lcid, DISPID* ids);
  /* 6: calls member `dispid` with DISPATCH_* flags and arguments; result may
   * be null; excepinfo filled only with DISP_E_EXCEPTION; argerr set only
   * with DISP_E_TYPEMISMATCH and DISP_E_PARAMNOTFOUND. */
  HRESULT (*Invoke)
  (IDispatch* This, DISPID dispid, const IID* iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
   VARIANT* result, EXCEPINFO* excepinfo, uint32_t* argerr);
} IDispatchVtbl;
struct IDispatch {
  const IDispatchVtbl* lpVtbl; /* the function table */
};

/* ---- IClassFactory ------------------------------------------------------- */

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
  HRESULT (*QueryInterface)(IClassFactory* This, const IID* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IClassFactory* This);                                    /* 1 */
  uint32_t (*Release)(IClassFactory* This);                                   /* 2 */
  /* 3: a new object's interface `iid`; outer must be null
   * (CLASS_E_NOAGGREGATION). */
  HRESULT (*CreateInstance)(IClassFactory* This, IUnknown* outer, const IID* iid, void** out);
  /* 4: nonzero keeps the library loaded, zero undoes one such call. */
  HRESULT (*LockServer)(IClassFactory* This, int lock);
} IClassFactoryVtbl;
struct IClassFactory {
  const IClassFactoryVtbl* lpVtbl; /* the function table */
};

/* ---- Activation ---------------------------------------------------------- */
/* Classes are found in HKEY_CLASSES_ROOT of the machine root in force
 * ($QUENLOR_ROOT): <ProgID>\CLSID, then CLSID\{clsid}\InprocServer32, whose
 * default value is the library to load. */

/* The class of a ProgID (UTF-8); REGDB_E_CLASSNOTREG when unknown. */
QUENLOR_COM_API HRESULT QuenlorCLSIDFromProgID(const char* progid, CLSID* clsid);
/* The class object (usually IClassFactory) of a registered class; loads its
 * library on first use. REGDB_E_CLASSNOTREG when the class is not registered
 * or its library cannot be loaded. */
QUENLOR_COM_API HRESULT QuenlorGetClassObject(const CLSID* clsid, const IID* iid, void** out);
/* Creates an object of a registered class and returns its interface `iid`. */
QUENLOR_COM_API HRESULT QuenlorCreateInstance(const CLSID* clsid, const IID* iid, void** out);
/* The same by ProgID (UTF-8, e.g. "Quenlor.Users"). */
QUENLOR_COM_API HRESULT QuenlorCreateInstanceByProgID(const char* progid, const IID* iid,
                                                      void** out);
/* The same by ProgID as a NUL-terminated UTF-16 text. */
QUENLOR_COM_API HRESULT QuenlorCreateInstanceByProgIDW(const OLECHAR* progid, const IID* iid,
                                                       void** out);
/* Unloads every loaded library whose DllCanUnloadNow says S_OK. */
QUENLOR_COM_API void QuenlorFreeUnusedLibraries(void);

/* ---- The exports of a component library ---------------------------------- */

typedef HRESULT (*DllGetClassObjectFn)(const CLSID* clsid, const IID* iid, void** out);
typedef HRESULT (*DllCanUnloadNowFn)(void);
typedef HRESULT (*DllRegisterServerFn)(void);
typedef HRESULT (*DllUnregisterServerFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The value of a VARIANT: V_UNION(v, bstrVal) and so on, as on Windows. */
#define V_UNION(X, Y) ((X)->u.Y)
#define V_VT(X) ((X)->vt)
/* The member of a VARIANT at which its value starts. */
#define QUENLOR_VARIANT_VALUE u

#endif /* _WIN32 */

QUENLOR_COM_LAYOUT(sizeof(GUID) == 16, "GUID is 16 bytes");
QUENLOR_COM_LAYOUT(offsetof(VARIANT, QUENLOR_VARIANT_VALUE) == 8, "VARIANT value sits at offset 8");
QUENLOR_COM_LAYOUT(sizeof(void*) != 8 || sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit");
QUENLOR_COM_LAYOUT(offsetof(SAFEARRAY, cbElements) == 4, "SAFEARRAY element size at offset 4");
QUENLOR_COM_LAYOUT(sizeof(void*) != 8 || offsetof(SAFEARRAY, pvData) == 16,
                   "SAFEARRAY data pointer at offset 16 on 64-bit");
QUENLOR_COM_LAYOUT(sizeof(void*) != 8 || offsetof(SAFEARRAY, rgsabound) == 24,
                   "SAFEARRAY bounds at offset 24 on 64-bit");

#endif /* QUENLOR_COM_RUNTIME_H_ */
