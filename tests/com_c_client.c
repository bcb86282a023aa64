/* A plain C client of the component: it includes only quenlor_com.h and
 * links only against libquenlor_com.so (on Windows: the system's ole32,
 * oleaut32 and uuid). It creates Quenlor.Users by ProgID (on Windows through
 * CLSIDFromProgID and CoCreateInstance) and checks that every operation
 * gives the same result through its vtable slot and through Invoke by name,
 * on the machine root in $QUENLOR_ROOT (on Windows: the machine's registry
 * and the settings in %QUENLOR_ROOT%).
 * It never starts the cryptographic library: hashing and the random filler
 * of scrambled arrays must work with what the component does by itself.
 *
 *   com_c_client registered     the class is registered and the database empty
 *   com_c_client unregistered   creation must fail with REGDB_E_CLASSNOTREG
 *
 * Exit status 0 when every check holds. */
#include <stdio.h>
#include <wchar.h>
#include <string.h>

#include "quenlor/quenlor_com.h"

#include "c_check.h"

/* The caller owns the string: it is freed with SysFreeString, or by VariantClear once it sits in a
   VT_BSTR variant. */
static BSTR S(const char* utf8) { return QuenlorSysAllocStringUtf8(utf8); }

/* A new Users object by its ProgID, as a client of the platform creates it. */
static HRESULT CreateUsers(void** out) {
#ifdef _WIN32
  CLSID clsid;
  HRESULT hr;
  *out = NULL;
  hr = CLSIDFromProgID(L"Quenlor.Users", &clsid);
  /* The out pointer was cleared above, so a failed ProgID lookup still hands back NULL, which
     Unregistered checks together with the code. */
  if (FAILED(hr)) return hr;
  return CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID__Users, out);
#else
  /* Nothing clears the out pointer on this branch, so the NULL that Unregistered expects has to
     come from this call. */
  return QuenlorCreateInstanceByProgID("Quenlor.Users", &IID__Users, out);
#endif
}

static void FreeUnusedLibraries(void) {
#ifdef _WIN32
  CoFreeUnusedLibraries();
#else
  QuenlorFreeUnusedLibraries();
#endif
}

/* The lengths are compared first, so the memcmp, sized in bytes from a, cannot read past the end
   of b. Because the stored lengths count, a null character inside the text does not end the
   comparison. */
static int SameText(BSTR a, BSTR b) {
  return SysStringLen(a) == SysStringLen(b) && memcmp(a, b, SysStringByteLen(a)) == 0;
}

/* The variant owns its new string. When it is passed to Call as an argument, Call frees it, so an
   argument array has to be filled again before the next call. */
static VARIANT Text(const char* utf8) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  V_UNION(&v, bstrVal) = S(utf8);
  return v;
}

static VARIANT Long(int32_t n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  V_UNION(&v, lVal) = n;
  return v;
}

/* Calls `name` on `d` with `count` arguments in declaration order; the
 * arguments are cleared afterwards. */
static HRESULT Call(IDispatch* d, const char* name, uint16_t flags, VARIANT* args, unsigned count,
                    VARIANT* result, EXCEPINFO* ex) {
  /* Room for eight arguments; the longest call in this client passes four. The entries are plain
     copies of the variants in args, which remain the owners, so this array is not cleared. */
  VARIANT reversed[8];
  DISPPARAMS params;
  DISPID id = DISPID_UNKNOWN;
  BSTR member = S(name);
  OLECHAR* names[1];
  unsigned i;
  HRESULT hr;
  names[0] = member;
  hr = d->lpVtbl->GetIDsOfNames(d, &GUID_NULL, names, 1, 0, &id);
  SysFreeString(member);
  if (FAILED(hr)) return hr;
  /* DISPPARAMS carries the last argument first. For UpdateUser's id, name, password and right,
     reversed[0] is the right and reversed[3] the id. The argument index that Invoke reports counts
     in this reversed order too. */
  for (i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
  params.rgvarg = count > 0 ? reversed : NULL;
  params.rgdispidNamedArgs = NULL;
  params.cArgs = count;
  params.cNamedArgs = 0;
  /* Invoke writes its result over whatever is there, so the variant must start empty; callers then
     look at its type tag before touching the union. */
  if (result != NULL) VariantInit(result);
  hr = d->lpVtbl->Invoke(d, id, &GUID_NULL, 0, flags, &params, result, ex, NULL);
  for (i = 0; i < count; ++i) {
    /* A by-reference variant only borrows its target: ScrambledArrays still reads and destroys its
       arrays itself after the call. */
    if (!(args[i].vt & VT_BYREF)) VariantClear(&args[i]);
  }
  return hr;
}

/* Calls a member that returns a 32-bit integer. When the result has another type it returns
   -12345, which matches neither 0 nor the rights the callers compare with, so their own check
   fails as well. */
static int32_t InvokeLong(IDispatch* d, const char* name, VARIANT* args, unsigned count) {
  VARIANT r;
  HRESULT hr = Call(d, name, DISPATCH_METHOD, args, count, &r, NULL);
  CHECK(hr == S_OK && r.vt == VT_I4, "%s by Invoke: hr 0x%08x vt %u", name, (unsigned)hr, r.vt);
  return r.vt == VT_I4 ? V_UNION(&r, lVal) : -12345;
}

/* On a matching password CheckUser yields the user's stored right, which makes this the probe for
   what AddUser and UpdateUser wrote. The result starts at -12345 so that a call which writes
   nothing is not mistaken for a right. */
static int32_t VtblCheck(_Users* u, const char* name, const char* password) {
  BSTR n = S(name), p = S(password);
  int32_t r = -12345;
  HRESULT hr = u->lpVtbl->CheckUser(u, n, p, &r);
  CHECK(hr == S_OK, "CheckUser: 0x%08x", (unsigned)hr);
  SysFreeString(n);
  SysFreeString(p);
  return r;
}

/* The same probe as VtblCheck through late binding; Call frees both strings. */
static int32_t InvokeCheck(IDispatch* d, const char* name, const char* password) {
  VARIANT args[2];
  args[0] = Text(name);
  args[1] = Text(password);
  return InvokeLong(d, "checkuser", args, 2); /* names match ignoring case */
}

/* A property of a result-set object. */
static VARIANT Prop(IDispatch* d, const char* name) {
  /* The caller must clear the returned variant. For an object property such as Fields it holds a
     reference, which VariantClear releases. */
  VARIANT r;
  HRESULT hr = Call(d, name, DISPATCH_PROPERTYGET, NULL, 0, &r, NULL);
  CHECK(hr == S_OK, "property %s: 0x%08x", name, (unsigned)hr);
  return r;
}

/* The current row's value of a field, via rs.Fields.Item(field).Value. */
static VARIANT FieldValue(IDispatch* rs, const char* field) {
  VARIANT fields = Prop(rs, "Fields"), item, value, arg;
  /* Both start empty, so they can be cleared or returned even when one of the steps below gives no
     object. The caller then sees VT_EMPTY. */
  VariantInit(&item);
  VariantInit(&value);
  if (fields.vt == VT_DISPATCH) {
    arg = Text(field);
    /* Both flags are passed together, because a caller written in script does not say whether Item
       is a method or a property. */
    CHECK(Call(V_UNION(&fields, pdispVal), "Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, &arg, 1, &item,
               NULL) == S_OK,
          "Fields.Item(%s)", field);
    if (item.vt == VT_DISPATCH) value = Prop(V_UNION(&item, pdispVal), "Value");
  }
  /* The objects are released once the value has been read. The value is a separate variant that
     the caller clears. */
  VariantClear(&item);
  VariantClear(&fields);
  return value;
}

/* Walks a result set: returns its row count and the xID of the row named
 * `name` (or -1). */
static int Walk(IDispatch* rs, const char* name, int32_t* id) {
  /* The walk moves the set's cursor to the end, so a set can be walked once; the callers use a new
     set for each walk. */
  int rows = 0;
  BSTR wanted = S(name);
  *id = -1;
  for (;;) {
    VARIANT eof = Prop(rs, "EOF");
    VARIANT xname;
    /* Stops at the end of the set, and also when EOF does not come back as a boolean, so a failing
       property ends the loop. */
    if (eof.vt != VT_BOOL || V_UNION(&eof, boolVal) != VARIANT_FALSE) break;
    ++rows;
    xname = FieldValue(rs, "xName");
    if (xname.vt == VT_BSTR && SameText(V_UNION(&xname, bstrVal), wanted)) {
      VARIANT xid = FieldValue(rs, "xID");
      CHECK(xid.vt == VT_I4, "xID type %u", xid.vt);
      if (xid.vt == VT_I4) *id = V_UNION(&xid, lVal);
    }
    VariantClear(&xname);
    CHECK(Call(rs, "MoveNext", DISPATCH_METHOD, NULL, 0, NULL, NULL) == S_OK, "MoveNext");
    /* Ends the walk at row 1001 should EOF never become true, so a cursor that does not move gives
       a wrong count and not a hang. */
    if (rows > 1000) break;
  }
  SysFreeString(wanted);
  return rows;
}

static void TextOperations(_Users* u, IDispatch* d) {
  /* Nine UTF-8 bytes that become six UTF-16 units: one two-byte and one three-byte character among
     four ASCII ones. A conversion that handled bytes singly would change the length. */
  BSTR in = S("p\xC3\xA4ss \xE4\xB8\xAD"), out = NULL;
  VARIANT arg, r;
  CHECK(u->lpVtbl->UnUserCode(u, in, &out) == S_OK, "UnUserCode");
  arg = Text("p\xC3\xA4ss \xE4\xB8\xAD");
  CHECK(Call(d, "UnUserCode", DISPATCH_METHOD, &arg, 1, &r, NULL) == S_OK && r.vt == VT_BSTR,
        "UnUserCode by Invoke");
  /* Agreement between the two paths is not enough: both results must also equal the input, since
     the operation hands this text back unchanged. */
  CHECK(r.vt == VT_BSTR && SameText(out, V_UNION(&r, bstrVal)) && SameText(out, in),
        "UnUserCode results agree");
  VariantClear(&r);
  /* The next call stores a new string in the same variable, so the first one has to be freed here. */
  SysFreeString(out);
  CHECK(u->lpVtbl->CharToDBCS(u, in, &out) == S_OK, "CharToDBCS");
  arg = Text("p\xC3\xA4ss \xE4\xB8\xAD");
  CHECK(Call(d, "CharToDBCS", DISPATCH_METHOD, &arg, 1, &r, NULL) == S_OK && r.vt == VT_BSTR,
        "CharToDBCS by Invoke");
  CHECK(r.vt == VT_BSTR && SameText(out, V_UNION(&r, bstrVal)) && SameText(out, in),
        "CharToDBCS results agree");
  VariantClear(&r);
  SysFreeString(out);
  SysFreeString(in);
}

/* The text held by a scrambled array, as UTF-16 units into `text`. */
static int Unscramble(SAFEARRAY* a, OLECHAR* text, int max) {
  /* Element 0 holds the count n, elements 1 to n the scrambled units and element n+1 the key.
     pvData points at the first element whatever the array's lower bound is. */
  const int16_t* e = (const int16_t*)a->pvData;
  int n = e[0], i;
  uint16_t k;
  /* The key at n+1 must lie inside the array: three units need at least five elements. A count
     that does not fit the array or the buffer gives -1, which no caller takes for a length. */
  if (n < 0 || n > max || (uint32_t)(n + 1) >= a->rgsabound[0].cElements) return -1;
  k = (uint16_t)e[n + 1];
  /* A unit c is stored as the complement of c XOR k. With k = 1, 'h' (0x68) becomes 0x69 and is
     stored as 0xFF96; the complement gives 0x69 again and the XOR 0x68. The inner cast cuts the
     complement, computed as an int, back to 16 bits. */
  for (i = 0; i < n; ++i) text[i] = (OLECHAR)(((uint16_t) ~(uint16_t)e[i + 1]) ^ k);
  return n;
}

static void ScrambledArrays(_Users* u, IDispatch* d) {
  /* One array starts at index 1 and the other at 0, yet Unscramble must read the same layout from
     both. The third has two elements, too few for the count, three units and key of the text
     below. */
  SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 1, 16);
  SAFEARRAY* b = SafeArrayCreateVector(VT_I2, 0, 16);
  SAFEARRAY* tiny = SafeArrayCreateVector(VT_I2, 0, 2);
  BSTR text = S("hi\xE4\xB8\xAD");
  OLECHAR back[16];
  VARIANT args[2], ref;
  EXCEPINFO ex;
  HRESULT hr;
  CHECK(u->lpVtbl->CharToDBCSExt(u, text, &a) == S_OK, "CharToDBCSExt");
  CHECK(Unscramble(a, back, 16) == 3 && memcmp(back, text, 6) == 0, "vtable array holds the text");
  VariantInit(&ref);
  /* Passed by reference, so that the component fills the caller's own array; the variant holds the
     address of the array pointer. */
  ref.vt = VT_BYREF | VT_ARRAY | VT_I2;
  V_UNION(&ref, pparray) = &b;
  args[0] = Text("hi\xE4\xB8\xAD");
  args[1] = ref;
  CHECK(Call(d, "CharToDBCSExt", DISPATCH_METHOD, args, 2, NULL, NULL) == S_OK,
        "CharToDBCSExt by Invoke");
  CHECK(Unscramble(b, back, 16) == 3 && memcmp(back, text, 6) == 0, "Invoke array holds the text");

  /* The vtable call returns the run-time error directly. Through Invoke, the same failure comes
     back as DISP_E_EXCEPTION with this code in the scode field. */
  CHECK(u->lpVtbl->CharToDBCSExt(u, text, &tiny) == QUENLOR_E_SUBSCRIPT,
        "short array through the vtable");
  V_UNION(&ref, pparray) = &tiny;
  args[0] = Text("hi\xE4\xB8\xAD");
  args[1] = ref;
  /* Zeroed first, so that clearing it below meets null strings if Invoke filled nothing in. */
  memset(&ex, 0, sizeof ex);
  hr = Call(d, "CharToDBCSExt", DISPATCH_METHOD, args, 2, NULL, &ex);
  CHECK(hr == DISP_E_EXCEPTION && ex.scode == QUENLOR_E_SUBSCRIPT, "short array by Invoke: 0x%08x",
        (unsigned)hr);
  QuenlorClearExcepInfo(&ex);
  SafeArrayDestroy(a);
  SafeArrayDestroy(b);
  SafeArrayDestroy(tiny);
  SysFreeString(text);
}

/* Invoke's own rules, which the component keeps on every platform: each
 * bad call below fails with its code (and argerr where one is due) before
 * the operation runs. */
static void InvokeRules(IDispatch* d) {
  /* The text field serves the VT_BSTR rows, the number field the VT_R8 and VT_I4 rows. Both 3e10
     and 99999999999 lie above 2147483647, so they overflow a 32-bit id and leave argerr alone,
     while text that is no number is a type mismatch that reports index 0. */
  struct {
    const char* what;
    DISPID dispid;
    VARTYPE vt; /* of the one argument; VT_EMPTY: none */
    const char* text;
    double number;
    unsigned named;
    HRESULT expected;
    int argerr; /* -1: not set */
  } cases[] = {
      {"non-numeric text", DISPID_Users_DelUser, VT_BSTR, "abc", 0, 0, DISP_E_TYPEMISMATCH, 0},
      {"Null", DISPID_Users_DelUser, VT_NULL, NULL, 0, 0, DISP_E_TYPEMISMATCH, 0},
      {"a number out of range", DISPID_Users_DelUser, VT_R8, NULL, 3e10, 0, DISP_E_OVERFLOW, -1},
      {"text out of range", DISPID_Users_DelUser, VT_BSTR, "99999999999", 0, 0, DISP_E_OVERFLOW,
       -1},
      {"an omitted argument", DISPID_Users_DelUser, VT_ERROR, NULL, 0, 0, DISP_E_PARAMNOTOPTIONAL,
       -1},
      {"no argument", DISPID_Users_DelUser, VT_EMPTY, NULL, 0, 0, DISP_E_BADPARAMCOUNT, -1},
      {"a named argument", DISPID_Users_DelUser, VT_I4, NULL, 1, 1, DISP_E_NONAMEDARGS, -1},
      {"an unknown member", (DISPID)0x60030004, VT_I4, NULL, 1, 0, DISP_E_MEMBERNOTFOUND, -1},
  };
  unsigned i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    VARIANT arg, r;
    DISPID named = 0;
    DISPPARAMS params;
    /* A start value that no row expects as an index, so an untouched argerr can be told from a
       written 0. */
    uint32_t argerr = 77;
    HRESULT hr;
    VariantInit(&arg);
    VariantInit(&r);
    arg.vt = cases[i].vt;
    if (cases[i].vt == VT_BSTR) V_UNION(&arg, bstrVal) = S(cases[i].text);
    if (cases[i].vt == VT_R8) V_UNION(&arg, dblVal) = cases[i].number;
    if (cases[i].vt == VT_I4) V_UNION(&arg, lVal) = (int32_t)cases[i].number;
    /* This is how automation passes an omitted argument: an error variant with this code, still
       counted in cArgs. */
    if (cases[i].vt == VT_ERROR) V_UNION(&arg, scode) = DISP_E_PARAMNOTFOUND;
    /* A VT_EMPTY row sends no argument at all, which tests the count and not the conversion of an
       empty value. */
    params.rgvarg = cases[i].vt == VT_EMPTY ? NULL : &arg;
    params.cArgs = cases[i].vt == VT_EMPTY ? 0 : 1;
    params.rgdispidNamedArgs = cases[i].named ? &named : NULL;
    params.cNamedArgs = cases[i].named;
    hr = d->lpVtbl->Invoke(d, cases[i].dispid, &GUID_NULL, 0, DISPATCH_METHOD, &params, &r, NULL,
                           &argerr);
    CHECK(hr == cases[i].expected, "Invoke with %s: 0x%08x", cases[i].what, (unsigned)hr);
    CHECK(cases[i].argerr < 0 ? argerr == 77 : argerr == (uint32_t)cases[i].argerr,
          "Invoke with %s: argerr %u", cases[i].what, (unsigned)argerr);
    VariantClear(&arg);
    VariantClear(&r);
  }
}

/* Arguments coerced to the declared types: text and doubles to integers
 * (halves to the even neighbour), seen in the rights they store. */
static void Coercions(_Users* u, IDispatch* d) {
  VARIANT args[4], rs;
  int32_t id = -1;
  args[0] = Text("dora");
  args[1] = Text("pw6");
  args[2] = Text("4.5");
  CHECK(InvokeLong(d, "AddUser", args, 3) == 0, "AddUser with the right as text");
  CHECK(VtblCheck(u, "dora", "pw6") == 4, "text 4.5 became the right 4");
  CHECK(Call(d, "GetUsers", DISPATCH_METHOD, NULL, 0, &rs, NULL) == S_OK && rs.vt == VT_DISPATCH,
        "GetUsers");
  if (rs.vt == VT_DISPATCH) Walk(V_UNION(&rs, pdispVal), "dora", &id);
  VariantClear(&rs);
  CHECK(id > 0, "dora listed");
  args[0] = Long(id);
  args[1] = Text("dora");
  args[2] = Text("pw7");
  VariantInit(&args[3]);
  args[3].vt = VT_R8;
  V_UNION(&args[3], dblVal) = 5.5;
  CHECK(InvokeLong(d, "UpdateUser", args, 4) == 0, "UpdateUser with the right as a double");
  CHECK(VtblCheck(u, "dora", "pw7") == 6, "5.5 became the right 6");
  VariantInit(&args[0]);
  args[0].vt = VT_R8;
  V_UNION(&args[0], dblVal) = id;
  CHECK(InvokeLong(d, "DelUser", args, 1) == 0, "DelUser with the id as a double");
  CHECK(VtblCheck(u, "dora", "pw7") == QUENLOR_FAILURE, "dora gone");
}

#ifdef _WIN32
/* The name of a type description and the identifier it describes. */
static void Describe(ITypeInfo* info, BSTR* name, GUID* guid) {
  TYPEATTR* attr = NULL;
  *name = NULL;
  memset(guid, 0, sizeof *guid);
  info->lpVtbl->GetDocumentation(info, MEMBERID_NIL, name, NULL, NULL, NULL);
  if (info->lpVtbl->GetTypeAttr(info, &attr) == S_OK) {
    *guid = attr->guid;
    info->lpVtbl->ReleaseTypeAttr(info, attr);
  }
}

/* _Users derives from the IDispatch of the standard type library (stdole),
 * not from a copy of its own. */
static void BaseIsTheSystemsIDispatch(ITypeInfo* info) {
  static const GUID kStdole = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  HREFTYPE ref = 0;
  ITypeInfo* base = NULL;
  ITypeLib* lib = NULL;
  TLIBATTR* lib_attr = NULL;
  UINT index = 0;
  BSTR name = NULL;
  GUID guid;
  CHECK(info->lpVtbl->GetRefTypeOfImplType(info, 0, &ref) == S_OK &&
            info->lpVtbl->GetRefTypeInfo(info, ref, &base) == S_OK,
        "_Users has a base interface");
  if (base == NULL) return;
  Describe(base, &name, &guid);
  CHECK(name != NULL && wcscmp(name, L"IDispatch") == 0 && IsEqualGUID(&guid, &IID_IDispatch),
        "_Users's base is IDispatch (%ls)", name ? name : L"");
  CHECK(base->lpVtbl->GetContainingTypeLib(base, &lib, &index) == S_OK &&
            lib->lpVtbl->GetLibAttr(lib, &lib_attr) == S_OK && IsEqualGUID(&lib_attr->guid, &kStdole),
        "_Users's IDispatch is the standard type library's");
  if (lib_attr != NULL) lib->lpVtbl->ReleaseTLibAttr(lib, lib_attr);
  if (lib != NULL) lib->lpVtbl->Release(lib);
  SysFreeString(name);
  base->lpVtbl->Release(base);
}

/* GetUsers's result is typed as the data-access library's recordset
 * (_Recordset of ActiveX Data Objects 2.1). */
static void GetUsersGivesTheRecordset(ITypeInfo* info) {
  static const GUID kRecordset21 = {0x00000555, 0, 0x0010, {0x80, 0, 0, 0xAA, 0, 0x6D, 0x2E, 0xA4}};
  static const GUID kDataAccess21 = {0x00000201, 0, 0x0010, {0x80, 0, 0, 0xAA, 0, 0x6D, 0x2E, 0xA4}};
  TYPEATTR* attr = NULL;
  FUNCDESC* func = NULL;
  const TYPEDESC* type = NULL;
  ITypeInfo* owner = NULL; /* the view that holds func */
  ITypeInfo* result = NULL;
  ITypeLib* lib = NULL;
  TLIBATTR* lib_attr = NULL;
  UINT index = 0;
  BSTR name = NULL;
  GUID guid;
  unsigned i;
  /* The dispatch view of the dual interface, else its interface view. */
  ITypeInfo* view = info;
  HREFTYPE vtable_ref = 0;
  ITypeInfo* vtable_view = NULL;
  if (info->lpVtbl->GetRefTypeOfImplType(info, (UINT)-1, &vtable_ref) == S_OK)
    info->lpVtbl->GetRefTypeInfo(info, vtable_ref, &vtable_view);
  for (; view != NULL && type == NULL; view = view == info ? vtable_view : NULL) {
    if (view->lpVtbl->GetTypeAttr(view, &attr) != S_OK) continue;
    for (i = 0; i < attr->cFuncs && type == NULL; ++i) {
      if (view->lpVtbl->GetFuncDesc(view, i, &func) != S_OK) continue;
      if (func->memid == DISPID_Users_GetUsers) {
        /* The dispatch view gives the result as the function's type; the
         * interface view as its last, retval parameter. */
        type = func->cParams == 0 ? &func->elemdescFunc.tdesc
                                  : &func->lprgelemdescParam[func->cParams - 1].tdesc;
        owner = view;
        break;
      }
      view->lpVtbl->ReleaseFuncDesc(view, func);
      func = NULL;
    }
    view->lpVtbl->ReleaseTypeAttr(view, attr);
  }
  /* Under the pointers, an interface of a type library. */
  while (type != NULL && type->vt == VT_PTR) type = type->lptdesc;
  CHECK(type != NULL && type->vt == VT_USERDEFINED,
        "GetUsers returns an interface of a type library (vt %d)", type ? type->vt : -1);
  if (type != NULL && type->vt == VT_USERDEFINED) {
    HRESULT hr = owner->lpVtbl->GetRefTypeInfo(owner, type->hreftype, &result);
    CHECK(hr == S_OK, "GetUsers's result type can be read: 0x%08x", (unsigned)hr);
  }
  if (result != NULL) {
    Describe(result, &name, &guid);
    CHECK(name != NULL && wcscmp(name, L"_Recordset") == 0 && IsEqualGUID(&guid, &kRecordset21),
          "GetUsers's result type is _Recordset {00000555-...} (%ls)", name ? name : L"");
    CHECK(result->lpVtbl->GetContainingTypeLib(result, &lib, &index) == S_OK &&
              lib->lpVtbl->GetLibAttr(lib, &lib_attr) == S_OK &&
              IsEqualGUID(&lib_attr->guid, &kDataAccess21) && lib_attr->wMajorVerNum == 2 &&
              lib_attr->wMinorVerNum == 1,
          "of the data-access library 2.1");
    if (lib_attr != NULL) lib->lpVtbl->ReleaseTLibAttr(lib, lib_attr);
    if (lib != NULL) lib->lpVtbl->Release(lib);
    SysFreeString(name);
    result->lpVtbl->Release(result);
  }
  if (func != NULL) owner->lpVtbl->ReleaseFuncDesc(owner, func);
  if (vtable_view != NULL) vtable_view->lpVtbl->Release(vtable_view);
}

/* The type description the system loads from the library's resources names
 * each operation with the dispatch identifier of the header. */
static void TypeInfoMatches(IDispatch* d) {
  static const struct {
    const wchar_t* name;
    DISPID id;
  } members[] = {{L"UnUserCode", DISPID_Users_UnUserCode}, {L"CharToDBCS", DISPID_Users_CharToDBCS},
                 {L"CharToDBCSExt", DISPID_Users_CharToDBCSExt}, {L"CheckUser", DISPID_Users_CheckUser},
                 {L"GetUsers", DISPID_Users_GetUsers}, {L"DelUser", DISPID_Users_DelUser},
                 {L"UpdateUser", DISPID_Users_UpdateUser}, {L"AddUser", DISPID_Users_AddUser}};
  ITypeInfo* info = NULL;
  UINT count = 0;
  unsigned i;
  CHECK(d->lpVtbl->GetTypeInfoCount(d, &count) == S_OK && count == 1, "GetTypeInfoCount");
  CHECK(d->lpVtbl->GetTypeInfo(d, 0, 0, &info) == S_OK && info != NULL, "GetTypeInfo");
  if (info == NULL) return;
  for (i = 0; i < sizeof members / sizeof members[0]; ++i) {
    LPOLESTR name = (LPOLESTR)members[i].name;
    MEMBERID id = DISPID_UNKNOWN;
    HRESULT hr = info->lpVtbl->GetIDsOfNames(info, &name, 1, &id);
    CHECK(hr == S_OK && id == members[i].id, "the type description's %ls: 0x%08x id 0x%08lx",
          members[i].name, (unsigned)hr, (unsigned long)id);
  }
  BaseIsTheSystemsIDispatch(info);
  GetUsersGivesTheRecordset(info);
  info->lpVtbl->Release(info);
}
#endif

/* The order of the steps matters. The database starts empty, so the count of two rows holds only
   between adding alice and carol and deleting them. The ids found while walking feed UpdateUser
   and DelUser, and Coercions then adds and removes a user of its own. */
static int Registered(void) {
  _Users* u = NULL;
  IDispatch* d = NULL;
  IDispatch* rs1 = NULL;
  VARIANT rs2, args[4], count1, count2;
  int32_t result = -1, carol = -1, alice = -1, ignored;
  BSTR n, p;
  HRESULT hr = CreateUsers((void**)&u);
  CHECK(hr == S_OK && u != NULL, "create Quenlor.Users: 0x%08x", (unsigned)hr);
  if (u == NULL) return 1;
  /* _Users extends IDispatch, so both share one pointer. The query still adds a reference, which
     is released separately at the end. */
  CHECK(u->lpVtbl->QueryInterface(u, &IID_IDispatch, (void**)&d) == S_OK && (void*)d == (void*)u,
        "the dual interface is its IDispatch");

  TextOperations(u, d);
  ScrambledArrays(u, d);
  InvokeRules(d);
#ifdef _WIN32
  TypeInfoMatches(d);
#endif

  /* AddUser through both paths. */
  n = S("alice");
  p = S("pw");
  /* Two answers are checked: the HRESULT says that the call ran, the result that the user was
     stored. */
  CHECK(u->lpVtbl->AddUser(u, n, p, 5, &result) == S_OK && result == 0, "AddUser alice: %d",
        result);
  SysFreeString(n);
  SysFreeString(p);
  args[0] = Text("carol");
  args[1] = Text("pw3");
  args[2] = Long(8);
  CHECK(InvokeLong(d, "AddUser", args, 3) == 0, "AddUser carol by Invoke");

  /* CheckUser through both paths. */
  CHECK(VtblCheck(u, "alice", "pw") == 5, "alice through the vtable");
  CHECK(InvokeCheck(d, "alice", "pw") == 5, "alice by Invoke");
  CHECK(VtblCheck(u, "carol", "pw3") == 8 && InvokeCheck(d, "carol", "pw3") == 8,
        "carol both ways");
  CHECK(VtblCheck(u, "alice", "nope") == QUENLOR_FAILURE &&
            InvokeCheck(d, "alice", "nope") == QUENLOR_FAILURE,
        "a wrong password fails both ways");

  /* GetUsers through both paths: the same rows. */
  CHECK(u->lpVtbl->GetUsers(u, &rs1) == S_OK && rs1 != NULL, "GetUsers through the vtable");
  CHECK(Call(d, "GetUsers", DISPATCH_METHOD, NULL, 0, &rs2, NULL) == S_OK &&
            rs2.vt == VT_DISPATCH && V_UNION(&rs2, pdispVal) != NULL,
        "GetUsers by Invoke");
  /* The code below dereferences both sets, so the run cannot go on without them. */
  if (rs1 == NULL || rs2.vt != VT_DISPATCH || V_UNION(&rs2, pdispVal) == NULL) return 1;
  count1 = Prop(rs1, "RecordCount");
  count2 = Prop(V_UNION(&rs2, pdispVal), "RecordCount");
  CHECK(count1.vt == VT_I4 && V_UNION(&count1, lVal) == 2 && count2.vt == VT_I4 && V_UNION(&count2, lVal) == 2,
        "two rows both ways");
  CHECK(Walk(rs1, "carol", &carol) == 2 && carol > 0, "walk finds carol");
  CHECK(Walk(V_UNION(&rs2, pdispVal), "alice", &alice) == 2 && alice > 0, "walk finds alice");
  rs1->lpVtbl->Release(rs1);
  VariantClear(&rs2);

  /* UpdateUser through both paths. */
  n = S("carol");
  p = S("pw4");
  CHECK(u->lpVtbl->UpdateUser(u, carol, n, p, 9, &result) == S_OK && result == 0, "UpdateUser: %d",
        result);
  SysFreeString(n);
  SysFreeString(p);
  CHECK(InvokeCheck(d, "carol", "pw4") == 9, "carol updated through the vtable");
  args[0] = Long(carol);
  args[1] = Text("carol");
  args[2] = Text("pw5");
  args[3] = Long(10);
  CHECK(InvokeLong(d, "UpdateUser", args, 4) == 0, "UpdateUser by Invoke");
  CHECK(VtblCheck(u, "carol", "pw5") == 10, "carol updated by Invoke");

  /* DelUser through both paths. */
  args[0] = Long(carol);
  CHECK(InvokeLong(d, "DelUser", args, 1) == 0, "DelUser by Invoke");
  CHECK(VtblCheck(u, "carol", "pw5") == QUENLOR_FAILURE, "carol gone");
  CHECK(u->lpVtbl->DelUser(u, alice, &ignored) == S_OK && ignored == 0,
        "DelUser through the vtable");
  CHECK(InvokeCheck(d, "alice", "pw") == QUENLOR_FAILURE, "alice gone");
  Coercions(u, d);

  d->lpVtbl->Release(d);
  /* A count other than 0 here means that some call above kept a reference to the object. */
  CHECK(u->lpVtbl->Release(u) == 0, "last reference");
  FreeUnusedLibraries();
  return failures == 0 ? 0 : 1;
}

static int Unregistered(void) {
  /* Starts non-null, so the check proves that a failed creation writes NULL. */
  void* out = (void*)1;
  HRESULT hr = CreateUsers(&out);
#ifdef _WIN32
  /* The system may already refuse the ProgID itself. */
  if (hr == CO_E_CLASSSTRING) hr = REGDB_E_CLASSNOTREG;
#endif
  CHECK(hr == REGDB_E_CLASSNOTREG && out == NULL, "creation after unregistration: 0x%08x",
        (unsigned)hr);
  return failures == 0 ? 0 : 1;
}

/* The exit status is 2 for a wrong command line, apart from the 1 of failed checks. */
int main(int argc, char** argv) {
#ifdef _WIN32
  /* A single-threaded apartment, as script hosts and forms programs use. */
  if (FAILED(CoInitialize(NULL))) return 1;
#endif
  if (argc == 2 && strcmp(argv[1], "registered") == 0) return Registered();
  if (argc == 2 && strcmp(argv[1], "unregistered") == 0) return Unregistered();
  fprintf(stderr, "usage: com_c_client registered|unregistered\n");
  return 2;
}
