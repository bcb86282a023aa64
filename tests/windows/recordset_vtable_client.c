/* A typed C client of the result set, as a program bound early to the
 * data-access library walks it: compiled against the system headers'
 * description of that library (adoint.h), it asks GetUsers's set for the
 * recordset interfaces and uses the recordset, Fields and Field tables slot
 * by slot, never Invoke. Run by scripts/test-windows-com on the database of
 * the accounts alice (5), bob (0), carol (7) and dave (3), in that order.
 * Exit status 0 when every check holds. */
#define COBJMACROS
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <windows.h>
#include <oleauto.h>

/* The system's adoint.h names these types in its tables without declaring
 * them (it declares the interfaces under their short names): declared here
 * as those interfaces. */
typedef struct Error ADOError;
typedef struct Errors ADOErrors;
typedef struct Fields ADOFields;
typedef struct Field ADOField;
typedef struct Parameters ADOParameters;
typedef struct Properties ADOProperties;
typedef struct Property ADOProperty;
typedef struct _Command _ADOCommand;
typedef struct _Connection _ADOConnection;
typedef struct _Parameter _ADOParameter;
typedef struct _Recordset _ADORecordset;
typedef struct _Record _ADORecord;
typedef struct _Stream _ADOStream;
#include <adoint.h>

#include "quenlor/quenlor_com.h"

#include "../c_check.h"

/* The published interface identifiers of data-access library 2.x, as the
 * header gives them (its import library has no definitions of them). */
#define ADO_IID(n) {n, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}}
static const IID kRecordsetIids[] = {ADO_IID(0x00000555), ADO_IID(0x00000556),
                                     ADO_IID(0x0000054F), ADO_IID(0x0000050E)};
static const char* const kRecordsetNames[] = {"_Recordset (2.1)", "_Recordset", "Recordset20",
                                              "Recordset15"};
static const IID kIidFields = ADO_IID(0x00000564);
static const IID kIidField = ADO_IID(0x00000569);
/* The newer identifiers of the same interfaces (the headers for later
 * systems): their tables take every count as a 32-bit integer (as these do
 * in a 32-bit program, not in a 64-bit one). */
static const IID kNewerRecordsetIids[] = {ADO_IID(0x00001555), ADO_IID(0x00001556),
                                          ADO_IID(0x0000154F), ADO_IID(0x0000150E)};
static const IID kNewerIidFields = ADO_IID(0x00001564);
static const IID kNewerIidField = ADO_IID(0x00001569);

#define NOT_SUPPORTED ((HRESULT)0x800A0CB3)
#define NO_CURRENT_RECORD ((HRESULT)0x800A0BCD)
#define NO_SUCH_FIELD ((HRESULT)0x800A0CC1)

/* Whether `object` answers the newer identifier `iid` as the same object
 * (their IUnknown is one), and the 32-bit count its table's slot `slot`
 * gives (a count-out slot) is `count`, written in 32 bits. */
typedef HRESULT(STDMETHODCALLTYPE* GetLongSlot)(IUnknown* This, LONG* out);
typedef void (*AnySlot)(void);
static int AnswersNewer(IUnknown* object, const IID* iid, int slot, LONG count) {
  IUnknown *p = NULL, *identity = NULL, *own = NULL;
  struct {
    LONG value;
    LONG guard;
  } out = {-1, 0x5A5A5A5A};
  int same;
  if (object->lpVtbl->QueryInterface(object, iid, (void**)&p) != S_OK || p == NULL) return 0;
  p->lpVtbl->QueryInterface(p, &IID_IUnknown, (void**)&identity);
  object->lpVtbl->QueryInterface(object, &IID_IUnknown, (void**)&own);
  same = identity != NULL && identity == own;
  if (identity != NULL) identity->lpVtbl->Release(identity);
  if (own != NULL) own->lpVtbl->Release(own);
  if (same && ((GetLongSlot)(*(AnySlot**)p)[slot])(p, &out.value) != S_OK) same = 0;
  p->lpVtbl->Release(p);
  return same && out.value == count && out.guard == 0x5A5A5A5A;
}

static VARIANT Missing(void) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  V_UNION(&v, scode) = DISP_E_PARAMNOTFOUND;
  return v;
}

static VARIANT Name(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  V_UNION(&v, bstrVal) = SysAllocString(text);
  return v;
}

static VARIANT Ordinal(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  V_UNION(&v, lVal) = n;
  return v;
}

/* The text of the current row's field `index` through Fields.Item and
 * Field.Value; "" (and a failed check) when it cannot be read. */
static void FieldText(_ADORecordset* rs, VARIANT index, wchar_t* out, size_t size) {
  ADOFields* fields = NULL;
  ADOField* field = NULL;
  VARIANT value;
  HRESULT hr;
  VariantInit(&value);
  out[0] = 0;
  hr = rs->lpVtbl->get_Fields(rs, &fields);
  CHECK(hr == S_OK && fields != NULL, "get_Fields: 0x%08lx", (unsigned long)hr);
  if (fields == NULL) return;
  hr = fields->lpVtbl->get_Item(fields, index, &field);
  CHECK(hr == S_OK && field != NULL, "Fields.get_Item: 0x%08lx", (unsigned long)hr);
  if (field != NULL) {
    hr = field->lpVtbl->get_Value(field, &value);
    CHECK(hr == S_OK, "Field.get_Value: 0x%08lx", (unsigned long)hr);
    if (SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BSTR))) {
      wcsncpy(out, V_UNION(&value, bstrVal), size - 1);
      out[size - 1] = 0;
    }
    VariantClear(&value);
    field->lpVtbl->Release(field);
  }
  fields->lpVtbl->Release(fields);
}

/* The names of the rows from the first on, by MoveFirst, EOF and MoveNext. */
static void Walk(_ADORecordset* rs, wchar_t* out, size_t size) {
  VARIANT_BOOL eof = VARIANT_TRUE;
  HRESULT hr = rs->lpVtbl->MoveFirst(rs);
  CHECK(hr == S_OK, "MoveFirst: 0x%08lx", (unsigned long)hr);
  out[0] = 0;
  while (rs->lpVtbl->get_EOF(rs, &eof) == S_OK && eof == VARIANT_FALSE) {
    wchar_t name[64];
    VARIANT index = Name(L"xname"); /* names match ignoring case */
    FieldText(rs, index, name, 64);
    VariantClear(&index);
    if (out[0] != 0) wcsncat(out, L" ", size - wcslen(out) - 1);
    wcsncat(out, name, size - wcslen(out) - 1);
    hr = rs->lpVtbl->MoveNext(rs);
    CHECK(hr == S_OK, "MoveNext: 0x%08lx", (unsigned long)hr);
    if (hr != S_OK) break;
  }
}

static void FieldsAndField(_ADORecordset* rs) {
  ADOFields* fields = NULL;
  ADOField* field = NULL;
  IUnknown* same = NULL;
  LONG count = 0, type = 0;
  BSTR name = NULL;
  VARIANT index = Ordinal(0), value;
  HRESULT hr = rs->lpVtbl->get_Fields(rs, &fields);
  VariantInit(&value);
  if (fields == NULL) {
    CHECK(0, "get_Fields: 0x%08lx", (unsigned long)hr);
    return;
  }
  hr = fields->lpVtbl->QueryInterface(fields, &kIidFields, (void**)&same);
  CHECK(hr == S_OK && same == (IUnknown*)fields, "Fields answers Fields: 0x%08lx",
        (unsigned long)hr);
  if (same != NULL) same->lpVtbl->Release(same);
  CHECK(AnswersNewer((IUnknown*)fields, &kNewerIidFields, 7, 6),
        "Fields answers the newer Fields id, its get_Count in 32 bits");
  hr = fields->lpVtbl->get_Count(fields, &count);
  CHECK(hr == S_OK && count >= 3, "Fields.get_Count: 0x%08lx, %ld", (unsigned long)hr, count);
  hr = fields->lpVtbl->get_Item(fields, index, &field);
  CHECK(hr == S_OK && field != NULL, "Fields.get_Item(0): 0x%08lx", (unsigned long)hr);
  if (field != NULL) {
    same = NULL;
    hr = field->lpVtbl->QueryInterface(field, &kIidField, (void**)&same);
    CHECK(hr == S_OK && same == (IUnknown*)field, "Field answers Field: 0x%08lx",
          (unsigned long)hr);
    if (same != NULL) same->lpVtbl->Release(same);
    CHECK(AnswersNewer((IUnknown*)field, &kNewerIidField, 10, 4),
          "Field answers the newer Field id, its get_DefinedSize in 32 bits");
    hr = field->lpVtbl->get_Name(field, &name);
    CHECK(hr == S_OK && name != NULL && wcscmp(name, L"xID") == 0, "Field 0's name: 0x%08lx %ls",
          (unsigned long)hr, name ? name : L"(null)");
    SysFreeString(name);
    hr = field->lpVtbl->get_Type(field, (DataTypeEnum*)&type);
    CHECK(hr == S_OK && type == 3, "Field 0's type is adInteger: 0x%08lx %ld",
          (unsigned long)hr, type);
    {
      ADO_LONGPTR size = 0; /* pointer-sized in the 64-bit tables */
      hr = field->lpVtbl->get_DefinedSize(field, &size);
      CHECK(hr == S_OK && size == 4, "Field 0's defined size: 0x%08lx %ld", (unsigned long)hr,
            (long)size);
    }
    /* After the last row there is no current record, and the Field says so
     * with the library's own code; writing a value is not supported. */
    rs->lpVtbl->MoveLast(rs);
    rs->lpVtbl->MoveNext(rs);
    hr = field->lpVtbl->get_Value(field, &value);
    CHECK(hr == NO_CURRENT_RECORD, "get_Value at EOF: 0x%08lx", (unsigned long)hr);
    VariantClear(&value);
    value = Ordinal(1);
    hr = field->lpVtbl->put_Value(field, value);
    CHECK(hr == NOT_SUPPORTED, "put_Value: 0x%08lx", (unsigned long)hr);
    field->lpVtbl->Release(field);
  }
  field = NULL;
  VariantClear(&index);
  index = Name(L"nosuch");
  hr = fields->lpVtbl->get_Item(fields, index, &field);
  CHECK(hr == NO_SUCH_FIELD && field == NULL, "get_Item(nosuch): 0x%08lx", (unsigned long)hr);
  VariantClear(&index);
  fields->lpVtbl->Release(fields);
}

/* Members beyond the walk: the count, a filter and a sort set through
 * their slots, GetString, Supports, and slots the read-only set refuses. */
static void OtherSlots(_ADORecordset* rs) {
  ADO_LONGPTR n = 0;
  LONG cache = 0;
  wchar_t names[256];
  BSTR text = NULL, sort = NULL;
  VARIANT criteria = Name(L"xRight > 3"), start = Missing();
  VARIANT_BOOL yes = VARIANT_FALSE;
  HRESULT hr = rs->lpVtbl->get_RecordCount(rs, &n);
  CHECK(hr == S_OK && n == 4, "get_RecordCount: 0x%08lx %ld", (unsigned long)hr, (long)n);
  hr = rs->lpVtbl->put_Filter(rs, criteria);
  CHECK(hr == S_OK, "put_Filter: 0x%08lx", (unsigned long)hr);
  Walk(rs, names, 256);
  CHECK(wcscmp(names, L"alice carol") == 0, "filtered walk: %ls", names);
  VariantClear(&criteria);
  criteria = Ordinal(0); /* adFilterNone */
  hr = rs->lpVtbl->put_Filter(rs, criteria);
  CHECK(hr == S_OK, "put_Filter(adFilterNone): 0x%08lx", (unsigned long)hr);
  sort = SysAllocString(L"xName DESC");
  hr = rs->lpVtbl->put_Sort(rs, sort);
  CHECK(hr == S_OK, "put_Sort: 0x%08lx", (unsigned long)hr);
  SysFreeString(sort);
  Walk(rs, names, 256);
  CHECK(wcscmp(names, L"dave carol bob alice") == 0, "sorted walk: %ls", names);
  sort = SysAllocString(L"");
  rs->lpVtbl->put_Sort(rs, sort);
  SysFreeString(sort);
  rs->lpVtbl->MoveFirst(rs);
  {
    BSTR column = SysAllocString(L","), row = SysAllocString(L";"), null_text = SysAllocString(L"-");
    hr = rs->lpVtbl->GetString(rs, adClipString, 2, column, row, null_text, &text);
    CHECK(hr == S_OK && text != NULL && wcsstr(text, L"alice") != NULL &&
              wcsstr(text, L"bob") != NULL && wcsstr(text, L"carol") == NULL,
          "GetString(2 rows): 0x%08lx %ls", (unsigned long)hr, text ? text : L"(null)");
    SysFreeString(text);
    SysFreeString(column);
    SysFreeString(row);
    SysFreeString(null_text);
  }
  hr = rs->lpVtbl->Supports(rs, adMovePrevious | adBookmark, &yes);
  CHECK(hr == S_OK && yes == VARIANT_TRUE, "Supports(adMovePrevious|adBookmark): 0x%08lx",
        (unsigned long)hr);
  hr = rs->lpVtbl->Supports(rs, adAddNew, &yes);
  CHECK(hr == S_OK && yes == VARIANT_FALSE, "Supports(adAddNew): 0x%08lx", (unsigned long)hr);
  hr = rs->lpVtbl->AddNew(rs, start, start);
  CHECK(hr == NOT_SUPPORTED, "AddNew: 0x%08lx", (unsigned long)hr);
  hr = rs->lpVtbl->get_CacheSize(rs, &cache);
  CHECK(hr == S_OK && cache == 1, "get_CacheSize: 0x%08lx %ld", (unsigned long)hr, cache);
  hr = rs->lpVtbl->Seek(rs, start, adSeekFirstEQ);
  CHECK(hr == NOT_SUPPORTED, "Seek: 0x%08lx", (unsigned long)hr);
  hr = rs->lpVtbl->Save(rs, start, adPersistXML);
  CHECK(hr == NOT_SUPPORTED, "Save: 0x%08lx", (unsigned long)hr);
}

/* The slots of what a set without a connection answers: Collect, Status,
 * bookmarks compared, a clone, no next set, no connection, an empty
 * Properties collection, and a Field's precision, scale, chunks, format
 * and status. */
static void SetWithoutConnection(_ADORecordset* rs) {
  VARIANT index = Name(L"xName"), value, first, second, affected;
  LONG n = -1;
  CompareEnum order = adCompareNotComparable;
  _ADORecordset *copy = NULL, *next = rs;
  ADOProperties* properties = NULL;
  ADOProperty* property = NULL;
  ADOFields* fields = NULL;
  ADOField* field = NULL;
  BYTE precision = 0, scale = 0;
  IUnknown* format = (IUnknown*)rs;
  HRESULT hr;
  VariantInit(&value);
  VariantInit(&first);
  VariantInit(&second);
  VariantInit(&affected);
  rs->lpVtbl->MoveFirst(rs);
  hr = rs->lpVtbl->get_Collect(rs, index, &value);
  CHECK(hr == S_OK && value.vt == VT_BSTR && wcscmp(V_UNION(&value, bstrVal), L"alice") == 0,
        "get_Collect: 0x%08lx", (unsigned long)hr);
  hr = rs->lpVtbl->put_Collect(rs, index, value);
  CHECK(hr == NOT_SUPPORTED, "put_Collect: 0x%08lx", (unsigned long)hr);
  VariantClear(&value);
  hr = rs->lpVtbl->get_Status(rs, &n);
  CHECK(hr == S_OK && n == adRecUnmodified, "get_Status: 0x%08lx %ld", (unsigned long)hr, n);
  hr = rs->lpVtbl->get_ActiveConnection(rs, &value);
  CHECK(hr == S_OK && value.vt == VT_DISPATCH && V_UNION(&value, pdispVal) == NULL,
        "get_ActiveConnection: 0x%08lx %d", (unsigned long)hr, value.vt);
  VariantClear(&value);
  rs->lpVtbl->get_Bookmark(rs, &first);
  rs->lpVtbl->MoveLast(rs);
  rs->lpVtbl->get_Bookmark(rs, &second);
  hr = rs->lpVtbl->CompareBookmarks(rs, first, second, &order);
  CHECK(hr == S_OK && order == adCompareLessThan, "CompareBookmarks: 0x%08lx %d",
        (unsigned long)hr, (int)order);
  hr = rs->lpVtbl->Clone(rs, adLockUnspecified, &copy);
  CHECK(hr == S_OK && copy != NULL, "Clone: 0x%08lx", (unsigned long)hr);
  if (copy != NULL) {
    /* Its own cursor, on the first row, while the set stays on the last. */
    hr = copy->lpVtbl->get_Collect(copy, index, &value);
    CHECK(hr == S_OK && value.vt == VT_BSTR && wcscmp(V_UNION(&value, bstrVal), L"alice") == 0,
          "the clone's first row: 0x%08lx", (unsigned long)hr);
    VariantClear(&value);
    copy->lpVtbl->Release(copy);
  }
  hr = rs->lpVtbl->NextADORecordset(rs, &affected, &next);
  CHECK(hr == S_OK && next == NULL && affected.vt == VT_EMPTY, "NextRecordset: 0x%08lx",
        (unsigned long)hr);
  hr = rs->lpVtbl->get_Properties(rs, &properties);
  CHECK(hr == S_OK && properties != NULL, "get_Properties: 0x%08lx", (unsigned long)hr);
  if (properties != NULL) {
    VARIANT zero = Ordinal(0);
    hr = properties->lpVtbl->get_Count(properties, &n);
    CHECK(hr == S_OK && n == 0, "Properties.get_Count: 0x%08lx %ld", (unsigned long)hr, n);
    hr = properties->lpVtbl->get_Item(properties, zero, &property);
    CHECK(hr == NO_SUCH_FIELD && property == NULL, "Properties.get_Item(0): 0x%08lx",
          (unsigned long)hr);
    properties->lpVtbl->Release(properties);
  }
  rs->lpVtbl->get_Fields(rs, &fields);
  if (fields != NULL) fields->lpVtbl->get_Item(fields, index, &field);
  CHECK(field != NULL, "the field xName");
  if (field != NULL) {
    hr = field->lpVtbl->get_Precision(field, &precision);
    CHECK(hr == S_OK && precision == 255, "get_Precision: 0x%08lx %d", (unsigned long)hr,
          precision);
    hr = field->lpVtbl->get_NumericScale(field, &scale);
    CHECK(hr == S_OK && scale == 255, "get_NumericScale: 0x%08lx %d", (unsigned long)hr, scale);
    hr = field->lpVtbl->GetChunk(field, 2, &value);
    CHECK(hr == S_OK && value.vt == VT_BSTR && wcscmp(V_UNION(&value, bstrVal), L"da") == 0,
          "GetChunk(2): 0x%08lx", (unsigned long)hr);
    VariantClear(&value);
    hr = field->lpVtbl->GetChunk(field, 9, &value);
    CHECK(hr == S_OK && value.vt == VT_BSTR && wcscmp(V_UNION(&value, bstrVal), L"ve") == 0,
          "GetChunk(9): 0x%08lx", (unsigned long)hr);
    VariantClear(&value);
    hr = field->lpVtbl->GetChunk(field, 9, &value);
    CHECK(hr == S_OK && value.vt == VT_NULL, "GetChunk at the end: 0x%08lx %d", (unsigned long)hr,
          value.vt);
    hr = field->lpVtbl->get_DataFormat(field, &format);
    CHECK(hr == S_OK && format == NULL, "get_DataFormat: 0x%08lx", (unsigned long)hr);
    hr = field->lpVtbl->get_Status(field, &n);
    CHECK(hr == S_OK && n == adFieldOK, "Field.get_Status: 0x%08lx %ld", (unsigned long)hr, n);
    field->lpVtbl->Release(field);
  }
  if (fields != NULL) fields->lpVtbl->Release(fields);
  VariantClear(&index);
  VariantClear(&first);
  VariantClear(&second);
}

int main(void) {
  CLSID clsid;
  _Users* users = NULL;
  IDispatch* set = NULL;
  _ADORecordset* rs = NULL;
  wchar_t names[256];
  HRESULT hr;
  size_t i;
  if (FAILED(CoInitialize(NULL))) return 1;
  hr = CLSIDFromProgID(L"Quenlor.Users", &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID__Users, (void**)&users);
  }
  CHECK(hr == S_OK, "creating Quenlor.Users: 0x%08lx", (unsigned long)hr);
  if (users == NULL) return 1;
  hr = users->lpVtbl->GetUsers(users, &set);
  CHECK(hr == S_OK && set != NULL, "GetUsers: 0x%08lx", (unsigned long)hr);
  if (set == NULL) return 1;
  /* Each recordset interface is the set itself (one table serves them). */
  for (i = 0; i < sizeof kRecordsetIids / sizeof kRecordsetIids[0]; ++i) {
    void* p = NULL;
    hr = set->lpVtbl->QueryInterface(set, &kRecordsetIids[i], &p);
    CHECK(hr == S_OK && p == (void*)set, "QueryInterface(%s): 0x%08lx", kRecordsetNames[i],
          (unsigned long)hr);
    if (p != NULL) ((IUnknown*)p)->lpVtbl->Release((IUnknown*)p);
  }
  for (i = 0; i < sizeof kNewerRecordsetIids / sizeof kNewerRecordsetIids[0]; ++i) {
    CHECK(AnswersNewer((IUnknown*)set, &kNewerRecordsetIids[i], 26, 4),
          "the newer id of %s, its get_RecordCount in 32 bits", kRecordsetNames[i]);
  }
  hr = set->lpVtbl->QueryInterface(set, &kRecordsetIids[0], (void**)&rs);
  if (rs != NULL) {
    Walk(rs, names, 256);
    CHECK(wcscmp(names, L"alice bob carol dave") == 0, "the walk by vtable: %ls", names);
    FieldsAndField(rs);
    OtherSlots(rs);
    SetWithoutConnection(rs);
    hr = rs->lpVtbl->Close(rs);
    CHECK(hr == S_OK, "Close: 0x%08lx", (unsigned long)hr);
    rs->lpVtbl->Release(rs);
  }
  set->lpVtbl->Release(set);
  users->lpVtbl->Release(users);
  CoUninitialize();
  printf("recordset by vtable: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
