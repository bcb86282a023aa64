// The result set that GetUsers hands to a client, as late-bound objects that
// answer what scripts ask of the platform's read-only, client-side
// recordset. Each object is described by its member table (member_table.h),
// which GetIDsOfNames and Invoke read:
//   Recordset: Fields (default member), BOF, EOF, RecordCount, State, the
//              moves (First, Next, Last, Previous, Move), AbsolutePosition,
//              PageSize, PageCount, AbsolutePage, Filter, Sort, Find,
//              GetRows, GetString, Bookmark, CompareBookmarks, Collect,
//              Supports, Status, Clone, the cursor's properties (CacheSize,
//              MaxRecords, MarshalOptions, ...), what a set without a
//              connection answers (ActiveConnection and NextRecordset:
//              Nothing, Source: ""), Properties and Close; the members
//              that change rows (AddNew, Update, Delete, UpdateBatch,
//              Requery, Save, ...) fail with error 3251, "not supported";
//   Fields:    Item(name or ordinal) (default member), Count, _NewEnum
//              (For Each), Refresh;
//   Field:     Value (default member), Name, Type, DefinedSize, ActualSize,
//              Attributes, Precision, NumericScale, OriginalValue,
//              UnderlyingValue, GetChunk, Status, DataFormat (Nothing),
//              Properties;
//   Properties (of the set and of a Field): an empty collection, for the
//              set keeps no provider properties.
// Navigation, the filter and the sort order are a RecordsetView over the
// rows (data/recordset_view.h). A Fields, Field or enumerator object holds a
// reference to its Recordset object, so the rows live as long as any of
// them. A Field reads the current row each time it is asked, as the
// platform's fields do. A Clone is a Recordset object of its own over a
// copy of the rows (in the same order, so bookmarks pass between them). Errors of the result set (no current record, no
// such field, closed, not supported) come out as DISP_E_EXCEPTION with the
// error's code in scode.
//
// Each object also answers QueryInterface for the data-access library's
// published interfaces (the recordset's _Recordset, Recordset20 and
// Recordset15, Fields, Field), with a table laid out as theirs: a typed
// client's call of a slot reaches the same member through Invoke
// (vtable_slots.h), and a slot without a member answers "not supported".
// The newer identifiers of those interfaces are answered with a second
// pointer whose table takes 32-bit counts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dll/Quenlor/com/member_table.h"
#include "dll/Quenlor/com/users_interface.h"
#include "dll/Quenlor/com/vtable_slots.h"
#include "dll/Quenlor/data/recordset.h"
#include "dll/Quenlor/data/recordset_view.h"
#include "dll/Quenlor/com/server.h"
#include "platform/coding/coding.h"
#include "platform/com/com_util.h"

namespace quenlor::com_server {

// ---- The typed slots' way to Invoke (vtable_slots.h) ----------------------------

namespace slots {

HRESULT InvokeMember(IDispatch* object, DISPID id, uint16_t kind, VARIANT* args, uint32_t count,
                     VARIANT* result) {
  std::reverse(args, args + count);  // Invoke reads the last argument first
  DISPID put = kDispidPropertyPut;
  const bool is_put = (kind & kPut) != 0;
  DISPPARAMS params{args, is_put ? &put : nullptr, count, is_put ? 1u : 0u};
  EXCEPINFO e;
  std::memset(&e, 0, sizeof e);
  uint32_t argerr = 0;
  HRESULT hr = object->lpVtbl->Invoke(object, id, &GUID_NULL, 0,
                                      is_put ? uint16_t{DISPATCH_PROPERTYPUT} : kind, &params,
                                      result, &e, &argerr);
  if (hr == DISP_E_EXCEPTION) {
    hr = e.scode != 0 ? e.scode : E_FAIL;
#ifdef _WIN32
    // What a typed client reads through GetErrorInfo (and a smart
    // pointer's _com_error) after a failed call.
    ICreateErrorInfo* made = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&made))) {
      made->lpVtbl->SetSource(made, e.bstrSource);
      made->lpVtbl->SetDescription(made, e.bstrDescription);
      IErrorInfo* info = nullptr;
      if (SUCCEEDED(made->lpVtbl->QueryInterface(made, &IID_IErrorInfo,
                                                 reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->lpVtbl->Release(info);
      }
      made->lpVtbl->Release(made);
    }
#endif
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
  }
  return hr;
}

namespace {
HRESULT Coerced(VARIANT* result, VARTYPE vt) {
  return VariantChangeType(result, result, 0, vt);
}
}  // namespace

HRESULT FromResult(VARIANT* result, int32_t* out) {
  const HRESULT hr = Coerced(result, VT_I4);
  if (SUCCEEDED(hr)) *out = V_UNION(result, lVal);
  return hr;
}
HRESULT FromResult(VARIANT* result, VARIANT_BOOL* out) {
  const HRESULT hr = Coerced(result, VT_BOOL);
  if (SUCCEEDED(hr)) *out = V_UNION(result, boolVal);
  return hr;
}
HRESULT FromResult(VARIANT* result, BSTR* out) {
  const HRESULT hr = Coerced(result, VT_BSTR);
  if (FAILED(hr)) return hr;
  *out = V_UNION(result, bstrVal);
  result->vt = VT_EMPTY;  // handed over
  return S_OK;
}
HRESULT FromResult(VARIANT* result, VARIANT* out) {
  *out = *result;
  result->vt = VT_EMPTY;
  return S_OK;
}
HRESULT FromResult(VARIANT* result, void** out) {
  if (result->vt != VT_DISPATCH && result->vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  *out = result->vt == VT_DISPATCH ? static_cast<void*>(V_UNION(result, pdispVal))
                                   : static_cast<void*>(V_UNION(result, punkVal));
  result->vt = VT_EMPTY;
  return S_OK;
}

}  // namespace slots

namespace {

constexpr char16_t kSource[] = u"Quenlor.Recordset";

// The caller must return this result as it is: it tells the client to look in excepinfo.
HRESULT FromError(EXCEPINFO* excepinfo, const quenlor::Error& e) {
  return RaiseException(excepinfo, kSource, e.code(), com::Utf8ToUtf16(e.description()));
}

// Bytes as an array of 16-bit integers, one per byte.
HRESULT BytesToVariant(const uint8_t* bytes, size_t size, VARIANT* out) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 0, static_cast<uint32_t>(size));
  if (a == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < size; ++i) static_cast<int16_t*>(a->pvData)[i] = bytes[i];
  out->vt = VT_ARRAY | VT_I2;
  V_UNION(out, parray) = a;
  return S_OK;
}

// A database value as a VARIANT: Null, a 32-bit integer when it fits (else
// a 64-bit one), a double, a text, or bytes as an array of 16-bit integers.
HRESULT ToVariant(const quenlor::Value& value, VARIANT* out) {
  VariantInit(out);
  switch (value.type()) {
    case quenlor::Value::Type::kNull:
      out->vt = VT_NULL;
      return S_OK;
    case quenlor::Value::Type::kInteger: {
      const int64_t n = value.integer();
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
        out->vt = VT_I4;
        V_UNION(out, lVal) = static_cast<int32_t>(n);
      } else {
        out->vt = VT_I8;
        V_UNION(out, llVal) = n;
      }
      return S_OK;
    }
    case quenlor::Value::Type::kReal:
      out->vt = VT_R8;
      V_UNION(out, dblVal) = value.real();
      return S_OK;
    case quenlor::Value::Type::kText:
      out->vt = VT_BSTR;
      V_UNION(out, bstrVal) = com::AllocBstr(value.text());
      return V_UNION(out, bstrVal) == nullptr ? (out->vt = VT_EMPTY, E_OUTOFMEMORY) : S_OK;
    case quenlor::Value::Type::kBlob:
      return BytesToVariant(value.blob().data(), value.blob().size(), out);
  }
  return E_UNEXPECTED;
}

// A new object's interface into the call's result (or the object released
// when the caller wants no result).
HRESULT HandOut(DispatchObject* object, Invocation& call) {
  if (call.result == nullptr) {
    object->Release();
    return S_OK;
  }
  call.result->vt = VT_DISPATCH;
  V_UNION(call.result, pdispVal) = object->iface();
  return S_OK;
}

HRESULT PutI4(Invocation& call, int32_t value) {
  if (call.result != nullptr) {
    call.result->vt = VT_I4;
    V_UNION(call.result, lVal) = value;
  }
  return S_OK;
}

HRESULT PutBool(Invocation& call, bool value) {
  if (call.result != nullptr) {
    call.result->vt = VT_BOOL;
    V_UNION(call.result, boolVal) = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

HRESULT PutText(Invocation& call, std::u16string_view text) {
  if (call.result == nullptr) return S_OK;
  V_UNION(call.result, bstrVal) = com::AllocBstr(text);
  if (V_UNION(call.result, bstrVal) == nullptr) return E_OUTOFMEMORY;
  call.result->vt = VT_BSTR;
  return S_OK;
}

// Runs `body` (which reads the result set) with the set's errors turned into
// the call's exception.
template <typename F>
HRESULT Guarded(Invocation& call, F&& body) {
  try {
    return body();
  } catch (const quenlor::Error& e) {
    return FromError(call.excepinfo, e);
  }
}

HRESULT PutR8(Invocation& call, double value) {
  if (call.result != nullptr) {
    call.result->vt = VT_R8;
    V_UNION(call.result, dblVal) = value;
  }
  return S_OK;
}

// The platform's values for what the result set answers.
constexpr int32_t kStateClosed = 0, kStateOpen = 1;               // ObjectStateEnum
constexpr int32_t kPosUnknown = -1, kPosBOF = -2, kPosEOF = -3;    // PositionEnum
constexpr int32_t kBookmarkCurrent = 0, kBookmarkFirst = 1, kBookmarkLast = 2;
constexpr int32_t kFilterNone = 0, kFilterPendingRecords = 1, kFilterAffectedRecords = 2,
                  kFilterFetchedRecords = 3, kFilterConflictingRecords = 5;
constexpr int32_t kSearchForward = 1, kSearchBackward = -1;
constexpr int32_t kClipString = 2;
constexpr int32_t kGetRowsRest = -1;
constexpr int32_t kEditNone = 0;
constexpr int32_t kRecUnmodified = 8;   // RecordStatusEnum: a row as it was read
constexpr int32_t kFieldOK = 0;         // FieldStatusEnum
constexpr int32_t kMarshalAll = 0, kMarshalModifiedOnly = 1;
constexpr int32_t kCompareLessThan = 0, kCompareEqual = 1, kCompareGreaterThan = 2,
                  kCompareNotComparable = 4;
constexpr int32_t kLockUnspecified = -1;
// Precision and NumericScale of what has neither.
constexpr int32_t kNoPrecision = 255;
// CursorOptionEnum: what a read-only client-side set supports (holding
// records, moving back, bookmarks, absolute positions, Find); adding,
// deleting, updating, resynchronising, notifying, indexes and Seek it does
// not.
constexpr int32_t kHoldRecords = 0x100, kMovePrevious = 0x200, kBookmark = 0x2000,
                  kApproxPosition = 0x4000, kFind = 0x80000;
constexpr int32_t kSupported = kHoldRecords | kMovePrevious | kBookmark | kApproxPosition | kFind;
// DataTypeEnum and FieldAttributeEnum.
constexpr int32_t kTypeInteger = 3, kTypeDouble = 5, kTypeBigInt = 20, kTypeVarWChar = 202,
                  kTypeLongVarWChar = 203, kTypeLongVarBinary = 205;
constexpr int32_t kFldFixed = 0x10, kFldIsNullable = 0x20, kFldMayBeNull = 0x40, kFldLong = 0x80;

constexpr int32_t kErrFeatureNotAvailable = static_cast<int32_t>(0x800A0CB3);  // 3251
constexpr char kFeatureNotAvailable[] =
    "Object or provider is not capable of performing requested operation.";
constexpr char kObjectOpen[] = "Operation is not allowed when the object is open.";
constexpr char kItemNotFound[] =
    "Item cannot be found in the collection corresponding to the requested name or ordinal.";
constexpr char kNoCurrentRecord[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";

[[noreturn]] void RaiseNoCurrentRecord() {
  throw quenlor::Error(kErrNoCurrentRecord, kNoCurrentRecord);
}

// The arguments of a member, coerced; an omitted one takes its default.
HRESULT IntArg(Invocation& call, uint32_t position, int32_t fallback, int32_t* out) {
  if (call.Arg(position) == nullptr) {
    *out = fallback;
    return S_OK;
  }
  com::Variant v;
  const HRESULT hr = CoerceArgument(call.params, position, VT_I4, v.get(), call.argerr);
  if (SUCCEEDED(hr)) *out = V_UNION(v, lVal);
  return hr;
}

HRESULT TextArg(Invocation& call, uint32_t position, std::u16string_view fallback,
                std::u16string* out) {
  if (call.Arg(position) == nullptr) {
    *out = std::u16string(fallback);
    return S_OK;
  }
  com::Variant v;
  const HRESULT hr = CoerceArgument(call.params, position, VT_BSTR, v.get(), call.argerr);
  if (SUCCEEDED(hr)) *out = com::BstrText(V_UNION(v, bstrVal));
  return hr;
}

// The value a property write assigns, coerced to vt.
HRESULT PutArg(Invocation& call, VARTYPE vt, VARIANT* out) {
  return CoerceArgument(call.params, call.params->cArgs - 1, vt, out, call.argerr);
}

// A by-reference variant read through its pointer.
const VARIANT* Deref(const VARIANT* v) {
  while (v != nullptr && v->vt == (VT_BYREF | VT_VARIANT)) v = V_UNION(v, pvarVal);
  return v;
}

#ifdef _WIN32
const IID& kIidEnumVariant = IID_IEnumVARIANT;
#else
// The enumerator of a collection, laid out as the platform's IEnumVARIANT.
struct IEnumVARIANT;
struct IEnumVARIANTVtbl {
  HRESULT(QUENLOR_STDCALL* QueryInterface)(IEnumVARIANT* This, const IID* iid, void** out);
  ULONG(QUENLOR_STDCALL* AddRef)(IEnumVARIANT* This);
  ULONG(QUENLOR_STDCALL* Release)(IEnumVARIANT* This);
  HRESULT(QUENLOR_STDCALL* Next)(IEnumVARIANT* This, ULONG count, VARIANT* out, ULONG* fetched);
  HRESULT(QUENLOR_STDCALL* Skip)(IEnumVARIANT* This, ULONG count);
  HRESULT(QUENLOR_STDCALL* Reset)(IEnumVARIANT* This);
  HRESULT(QUENLOR_STDCALL* Clone)(IEnumVARIANT* This, IEnumVARIANT** out);
};
struct IEnumVARIANT {
  const IEnumVARIANTVtbl* lpVtbl;
};
constexpr IID kIidEnumVariant = {0x00020404, 0x0000, 0x0000,
                                 {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
#endif

// The two classes below only store pointers to it. Their members that call it are defined after
// its body, where the type is complete.
class RecordsetObject;

// The published interfaces each object answers besides IDispatch, and its
// table (IDispatch's slots, then theirs in the published order; the
// interfaces of each object extend one another, so one table serves them
// all). The recordset's are _Recordset of 2.1, the _Recordset of later
// versions, Recordset20 and Recordset15; the Fields collection's Fields,
// Fields20 and Fields15; a Field's Field, Field20 and Field15.
//
// The library's later headers give the same interfaces newer identifiers
// (0x00001xxx: Recordset15 {0000150E}, _Recordset {00001556}, ...), whose
// tables are these slot for slot but take and give every count, size and
// position as a 32-bit integer where these take a pointer-sized one (the
// same in a 32-bit build, twice the size in a 64-bit one). Each object
// answers them with a second pointer whose table takes 32-bit counts
// (DispatchObject's second pointer), made from the same slot list.
constexpr IID Ado(uint32_t n) {
  return {n, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
}
constexpr IID kRecordsetIids[] = {kRecordsetInterfaces[0].iid, kRecordsetInterfaces[1].iid,
                                  kRecordsetInterfaces[2].iid, kRecordsetInterfaces[3].iid};
constexpr IID kNewerRecordsetIids[] = {Ado(0x1555), Ado(0x1556), Ado(0x154F), Ado(0x150E)};
constexpr IID kFieldsIids[] = {Ado(0x0564), Ado(0x054D), Ado(0x0506)};
constexpr IID kNewerFieldsIids[] = {Ado(0x1564), Ado(0x154D), Ado(0x1506)};
constexpr IID kFieldIids[] = {Ado(0x0569), Ado(0x054C), Ado(0x0505)};
constexpr IID kNewerFieldIids[] = {Ado(0x1569), Ado(0x154C), Ado(0x1505)};
// Properties has one identifier in every header.
constexpr IID kPropertiesIids[] = {Ado(0x0504)};
// The tables, with counts of type Count: pointer-sized (WideCount, the first
// pointer's) or 32-bit (the second's).
using WideCount = std::conditional_t<sizeof(void*) == 8, int64_t, int32_t>;
template <typename Count>
const IDispatchVtbl* RecordsetTable();
template <typename Count>
const IDispatchVtbl* FieldsTable();
template <typename Count>
const IDispatchVtbl* FieldTable();
const IDispatchVtbl* PropertiesTable();
// The IDispatch slots a table with those counts begins with.
template <typename Count>
const IDispatchVtbl& HeadOf() {
  return std::is_same_v<Count, WideCount> ? DispatchObject::DispatchSlots()
                                     : DispatchObject::SecondSlots();
}

// A column's type and defined size, from its values (the set keeps no
// declared types): integers that fit 32 bits are adInteger, other integers
// adBigInt, reals adDouble, bytes adLongVarBinary; texts are adVarWChar of
// 255 characters when every value fits, else adLongVarWChar; a column of
// Nulls only is adVarWChar.
struct Shape {
  int32_t type;
  int32_t defined_size;
};
Shape ShapeOfColumn(Recordset& set, int32_t ordinal);

// ---- Field -------------------------------------------------------------------

class FieldObject : public DispatchObject {
 public:
  FieldObject(RecordsetObject* set, int32_t ordinal);
  ~FieldObject() override;

  HRESULT Value(Invocation& call);
  HRESULT Name(Invocation& call);
  HRESULT Type(Invocation& call);
  HRESULT DefinedSize(Invocation& call);
  HRESULT ActualSize(Invocation& call);
  HRESULT Attributes(Invocation& call);
  HRESULT Precision(Invocation& call);
  HRESULT NumericScale(Invocation& call);
  HRESULT GetChunk(Invocation& call);
  HRESULT Status(Invocation& call);
  HRESULT Nothing(Invocation& call);
  HRESULT Properties(Invocation& call);
  HRESULT NotSupported(Invocation& call);

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  quenlor::Field Current() const;
  struct Shape ShapeOf() const;

  // A counted reference, taken in the constructor and given back in the destructor.
  RecordsetObject* set_;
  // 0-based position of the column, checked by Item before the object is made. No value is kept
  // here.
  int32_t ordinal_;
};

// OriginalValue and UnderlyingValue are the value: nothing in a read-only
// set is ever changed.
const Member<FieldObject> kFieldMembers[] = {
    {u"Value", DISPID_Field_Value, kMethodOrGet, 0, 0, &FieldObject::Value},
    {u"Value", DISPID_Field_Value, kPut, 0, 0, &FieldObject::NotSupported},
    {u"Name", DISPID_Field_Name, kMethodOrGet, 0, 0, &FieldObject::Name},
    {u"Type", DISPID_Field_Type, kGet, 0, 0, &FieldObject::Type},
    {u"DefinedSize", DISPID_Field_DefinedSize, kGet, 0, 0, &FieldObject::DefinedSize},
    {u"ActualSize", DISPID_Field_ActualSize, kGet, 0, 0, &FieldObject::ActualSize},
    {u"Attributes", DISPID_Field_Attributes, kGet, 0, 0, &FieldObject::Attributes},
    {u"OriginalValue", DISPID_Field_OriginalValue, kGet, 0, 0, &FieldObject::Value},
    {u"UnderlyingValue", DISPID_Field_UnderlyingValue, kGet, 0, 0, &FieldObject::Value},
    {u"AppendChunk", DISPID_Field_AppendChunk, kMethod, 1, 0, &FieldObject::NotSupported},
    {u"Precision", DISPID_Field_Precision, kGet, 0, 0, &FieldObject::Precision},
    {u"NumericScale", DISPID_Field_NumericScale, kGet, 0, 0, &FieldObject::NumericScale},
    {u"GetChunk", DISPID_Field_GetChunk, kMethod, 1, 0, &FieldObject::GetChunk},
    {u"Status", DISPID_Field_Status, kGet, 0, 0, &FieldObject::Status},
    {u"DataFormat", DISPID_Field_DataFormat, kGet, 0, 0, &FieldObject::Nothing},
    {u"DataFormat", DISPID_Field_DataFormat, kPut, 0, 0, &FieldObject::NotSupported},
    {u"Properties", DISPID_Field_Properties, kGet, 0, 0, &FieldObject::Properties},
};

// ---- Properties --------------------------------------------------------------

// What the set has of the provider's properties: none (a set made from
// rows already fetched has no provider behind it).
class PropertiesObject : public DispatchObject {
 public:
  PropertiesObject() : DispatchObject(PropertiesTable(), kPropertiesIids) {}

  HRESULT Item(Invocation& call);
  HRESULT Count(Invocation& call);
  HRESULT NewEnum(Invocation& call);
  HRESULT Refresh(Invocation& call) { return (void)call, S_OK; }

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;
};

const Member<PropertiesObject> kPropertiesMembers[] = {
    {u"Item", DISPID_Properties_Item, kMethodOrGet, 1, 0, &PropertiesObject::Item},
    {u"Count", DISPID_Properties_Count, kGet, 0, 0, &PropertiesObject::Count},
    {u"_NewEnum", DISPID_Properties_NewEnum, kMethodOrGet, 0, 0, &PropertiesObject::NewEnum},
    {u"Refresh", DISPID_Properties_Refresh, kMethod, 0, 0, &PropertiesObject::Refresh},
};

// A new empty Properties collection into the call's result.
HRESULT NewProperties(Invocation& call) { return HandOut(new PropertiesObject(), call); }

// ---- Fields ------------------------------------------------------------------

class FieldsObject : public DispatchObject {
 public:
  explicit FieldsObject(RecordsetObject* set);
  ~FieldsObject() override;

  HRESULT Item(Invocation& call);
  HRESULT Count(Invocation& call);
  HRESULT NewEnum(Invocation& call);
  HRESULT Refresh(Invocation& call) { return (void)call, S_OK; }
  HRESULT NotSupported(Invocation& call);

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  RecordsetObject* set_;
};

const Member<FieldsObject> kFieldsMembers[] = {
    {u"Item", DISPID_Fields_Item, kMethodOrGet, 1, 0, &FieldsObject::Item},
    {u"Count", DISPID_Fields_Count, kGet, 0, 0, &FieldsObject::Count},
    // For Each and JScript's Enumerator ask for it.
    {u"_NewEnum", DISPID_Fields_NewEnum, kMethodOrGet, 0, 0, &FieldsObject::NewEnum},
    {u"Refresh", DISPID_Fields_Refresh, kMethod, 0, 0, &FieldsObject::Refresh},
    {u"Append", DISPID_Fields_Append, kMethod, 2, 3, &FieldsObject::NotSupported},
    {u"Delete", DISPID_Fields_Delete, kMethod, 1, 0, &FieldsObject::NotSupported},
};

// ---- Recordset ---------------------------------------------------------------

class RecordsetObject : public DispatchObject {
 public:
  explicit RecordsetObject(std::unique_ptr<Recordset> set)
      : DispatchObject(RecordsetTable<WideCount>(), kRecordsetIids, RecordsetTable<int32_t>(),
                       kNewerRecordsetIids),
        set_(std::move(set)),
        view_(*set_) {}

  // Valid while this object lives, which the references held by Field and Fields objects ensure.
  Recordset& set() { return *set_; }

  // Item(index): a new Field object for a name or a 0-based ordinal.
  HRESULT Item(Invocation& call);

  HRESULT Fields(Invocation& call);
  HRESULT BOF(Invocation& call) {
    return Guarded(call, [&] { return PutBool(call, view_.IsBOF()); });
  }
  HRESULT EOF_(Invocation& call) {
    return Guarded(call, [&] { return PutBool(call, view_.IsEOF()); });
  }
  HRESULT RecordCount(Invocation& call) {
    return Guarded(call, [&] { return PutI4(call, view_.Count()); });
  }
  HRESULT MoveFirst(Invocation& call) {
    return Guarded(call, [&] { return view_.MoveFirst(), S_OK; });
  }
  HRESULT MoveLast(Invocation& call) {
    return Guarded(call, [&] { return view_.MoveLast(), S_OK; });
  }
  HRESULT MoveNext(Invocation& call) {
    return Guarded(call, [&] { return view_.MoveNext(), S_OK; });
  }
  HRESULT MovePrevious(Invocation& call) {
    return Guarded(call, [&] { return view_.MovePrevious(), S_OK; });
  }
  HRESULT Close(Invocation& call) {
    return Guarded(call, [&] { return set_->Close(), S_OK; });
  }
  HRESULT State(Invocation& call) {
    return PutI4(call, set_->IsOpen() ? kStateOpen : kStateClosed);
  }
  HRESULT Move(Invocation& call);
  HRESULT AbsolutePosition(Invocation& call);
  HRESULT PutAbsolutePosition(Invocation& call);
  HRESULT PageSize(Invocation& call) { return PutI4(call, page_size_); }
  HRESULT PutPageSize(Invocation& call);
  HRESULT PageCount(Invocation& call);
  HRESULT AbsolutePage(Invocation& call);
  HRESULT PutAbsolutePage(Invocation& call);
  HRESULT Filter(Invocation& call);
  HRESULT PutFilter(Invocation& call);
  HRESULT Sort(Invocation& call) {
    return Guarded(call, [&] { return view_.Count(), PutText(call, view_.sort()); });
  }
  HRESULT PutSort(Invocation& call);
  HRESULT Find(Invocation& call);
  HRESULT GetRows(Invocation& call);
  HRESULT GetString(Invocation& call);
  HRESULT Bookmark(Invocation& call) {
    return Guarded(call, [&] { return PutR8(call, view_.Bookmark()); });
  }
  HRESULT PutBookmark(Invocation& call);
  HRESULT Supports(Invocation& call);
  HRESULT CursorLocation(Invocation& call) { return PutI4(call, set_->CursorLocation()); }
  HRESULT CursorType(Invocation& call) { return PutI4(call, set_->CursorType()); }
  HRESULT LockType(Invocation& call) { return PutI4(call, set_->LockType()); }
  HRESULT EditMode(Invocation& call) {
    return Guarded(call, [&] { return view_.Count(), PutI4(call, kEditNone); });
  }
  HRESULT Collect(Invocation& call);
  HRESULT CacheSize(Invocation& call) { return PutI4(call, cache_size_); }
  HRESULT PutCacheSize(Invocation& call);
  HRESULT MaxRecords(Invocation& call) { return PutI4(call, max_records_); }
  HRESULT PutMaxRecords(Invocation& call);
  HRESULT Status(Invocation& call);
  HRESULT MarshalOptions(Invocation& call) { return PutI4(call, marshal_options_); }
  HRESULT PutMarshalOptions(Invocation& call);
  HRESULT ActiveConnection(Invocation& call) { return Nothing(call); }
  HRESULT PutActiveConnection(Invocation& call);
  // The statement the set was opened with is not shown (it is the
  // component's business, not its callers').
  HRESULT Source(Invocation& call) { return PutText(call, u""); }
  HRESULT PutSource(Invocation& call);
  HRESULT CompareBookmarks(Invocation& call);
  HRESULT Clone(Invocation& call);
  HRESULT NextRecordset(Invocation& call) {
    return Guarded(call, [&] { return view_.Count(), Nothing(call); });
  }
  HRESULT Properties(Invocation& call) { return NewProperties(call); }
  HRESULT NotSupported(Invocation& call);
  // No object: Nothing to a script, a null pointer through a table.
  static HRESULT Nothing(Invocation& call) {
    if (call.result != nullptr) {
      call.result->vt = VT_DISPATCH;
      V_UNION(call.result, pdispVal) = nullptr;
    }
    return S_OK;
  }

  // Field `ordinal`'s value was read whole (Value, Collect): GetChunk of
  // another field starts again from the beginning, as it does once the
  // cursor has moved (even back to the same row).
  void ValueRead(int32_t ordinal) {
    if (ordinal != chunk_.ordinal) chunk_.ordinal = -1;
  }
  // The next `size` characters (bytes) of field `ordinal` of the current
  // row after those GetChunk gave before, or Null when none are left.
  HRESULT GetChunk(Invocation& call, int32_t ordinal, int32_t size);

  // The shape of column `ordinal`, worked out once (the rows never change).
  Shape ShapeOf(int32_t ordinal) {
    if (shapes_.empty()) shapes_.resize(static_cast<size_t>(set_->Fields().Count()));
    std::optional<Shape>& shape = shapes_.at(static_cast<size_t>(ordinal));
    if (!shape) shape = ShapeOfColumn(*set_, ordinal);
    return *shape;
  }

  // The rows of the view from `start` on, `count` of them (kGetRowsRest:
  // all), leaving the cursor after the last one read.
  int64_t RowsFrom(int64_t start, int32_t count) const {
    const int64_t left = view_.Count() - start;
    return count < 0 || count > left ? left : count;
  }
  // Where a call's Start argument (a bookmark, or adBookmarkCurrent, First
  // or Last) points: a view position. No current record when it names
  // the current row and there is none.
  HRESULT StartOf(Invocation& call, uint32_t position, int64_t* out);

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;
#ifdef _WIN32
  // A script's TypeName reads the name of the object's type description:
  // "Recordset", as for the platform's own.
  bool HasTypeInfo() const override { return true; }
  HRESULT TypeInfo(IQuenlorTypeInfo** info) override;
#endif

 private:
  std::unique_ptr<Recordset> set_;
  data::RecordsetView view_;
  int32_t page_size_ = 10;
  int32_t filter_constant_ = kFilterNone;  // the FilterGroupEnum value set, if not criteria
  std::vector<std::optional<Shape>> shapes_;
  int32_t cache_size_ = 1;
  int32_t max_records_ = 0;  // no limit
  int32_t marshal_options_ = kMarshalAll;
  struct Chunk {
    int32_t ordinal = -1;  // none under way
    uint64_t moves = 0;    // the view's moves when it began
    size_t offset = 0;
  } chunk_;

  // The ordinal of the field an Item or Collect argument names.
  HRESULT OrdinalOf(Invocation& call, int32_t* ordinal);
};

const Member<RecordsetObject> kRecordsetMembers[] = {
    // rs(index) is rs.Fields.Item(index).
    {u"Fields", DISPID_Recordset_Fields, kMethodOrGet, 0, 1, &RecordsetObject::Fields},
    {u"BOF", DISPID_Recordset_BOF, kGet, 0, 0, &RecordsetObject::BOF},
    {u"EOF", DISPID_Recordset_EOF, kGet, 0, 0, &RecordsetObject::EOF_},
    {u"RecordCount", DISPID_Recordset_RecordCount, kGet, 0, 0, &RecordsetObject::RecordCount},
    {u"MoveFirst", DISPID_Recordset_MoveFirst, kMethod, 0, 0, &RecordsetObject::MoveFirst},
    {u"MoveNext", DISPID_Recordset_MoveNext, kMethod, 0, 0, &RecordsetObject::MoveNext},
    {u"Close", DISPID_Recordset_Close, kMethod, 0, 0, &RecordsetObject::Close},
    {u"State", DISPID_Recordset_State, kGet, 0, 0, &RecordsetObject::State},
    {u"MoveLast", DISPID_Recordset_MoveLast, kMethod, 0, 0, &RecordsetObject::MoveLast},
    {u"MovePrevious", DISPID_Recordset_MovePrevious, kMethod, 0, 0,
     &RecordsetObject::MovePrevious},
    {u"Move", DISPID_Recordset_Move, kMethod, 1, 1, &RecordsetObject::Move},
    {u"AbsolutePosition", DISPID_Recordset_AbsolutePosition, kGet, 0, 0,
     &RecordsetObject::AbsolutePosition},
    {u"AbsolutePosition", DISPID_Recordset_AbsolutePosition, kPut, 0, 0,
     &RecordsetObject::PutAbsolutePosition},
    {u"PageSize", DISPID_Recordset_PageSize, kGet, 0, 0, &RecordsetObject::PageSize},
    {u"PageSize", DISPID_Recordset_PageSize, kPut, 0, 0, &RecordsetObject::PutPageSize},
    {u"PageCount", DISPID_Recordset_PageCount, kGet, 0, 0, &RecordsetObject::PageCount},
    {u"AbsolutePage", DISPID_Recordset_AbsolutePage, kGet, 0, 0,
     &RecordsetObject::AbsolutePage},
    {u"AbsolutePage", DISPID_Recordset_AbsolutePage, kPut, 0, 0,
     &RecordsetObject::PutAbsolutePage},
    {u"Filter", DISPID_Recordset_Filter, kGet, 0, 0, &RecordsetObject::Filter},
    {u"Filter", DISPID_Recordset_Filter, kPut, 0, 0, &RecordsetObject::PutFilter},
    {u"Find", DISPID_Recordset_Find, kMethod, 1, 3, &RecordsetObject::Find},
    {u"Sort", DISPID_Recordset_Sort, kGet, 0, 0, &RecordsetObject::Sort},
    {u"Sort", DISPID_Recordset_Sort, kPut, 0, 0, &RecordsetObject::PutSort},
    {u"GetRows", DISPID_Recordset_GetRows, kMethod, 0, 3, &RecordsetObject::GetRows},
    {u"GetString", DISPID_Recordset_GetString, kMethod, 0, 5, &RecordsetObject::GetString},
    {u"Bookmark", DISPID_Recordset_Bookmark, kGet, 0, 0, &RecordsetObject::Bookmark},
    {u"Bookmark", DISPID_Recordset_Bookmark, kPut, 0, 0, &RecordsetObject::PutBookmark},
    {u"Supports", DISPID_Recordset_Supports, kMethod, 1, 0, &RecordsetObject::Supports},
    {u"CursorLocation", DISPID_Recordset_CursorLocation, kGet, 0, 0,
     &RecordsetObject::CursorLocation},
    {u"CursorType", DISPID_Recordset_CursorType, kGet, 0, 0, &RecordsetObject::CursorType},
    {u"LockType", DISPID_Recordset_LockType, kGet, 0, 0, &RecordsetObject::LockType},
    {u"EditMode", DISPID_Recordset_EditMode, kGet, 0, 0, &RecordsetObject::EditMode},
    {u"Collect", DISPID_Recordset_Collect, kMethodOrGet, 1, 0, &RecordsetObject::Collect},
    {u"Collect", DISPID_Recordset_Collect, kPut, 1, 0, &RecordsetObject::NotSupported},
    {u"CacheSize", DISPID_Recordset_CacheSize, kGet, 0, 0, &RecordsetObject::CacheSize},
    {u"CacheSize", DISPID_Recordset_CacheSize, kPut, 0, 0, &RecordsetObject::PutCacheSize},
    {u"MaxRecords", DISPID_Recordset_MaxRecords, kGet, 0, 0, &RecordsetObject::MaxRecords},
    {u"MaxRecords", DISPID_Recordset_MaxRecords, kPut, 0, 0, &RecordsetObject::PutMaxRecords},
    {u"Status", DISPID_Recordset_Status, kGet, 0, 0, &RecordsetObject::Status},
    {u"MarshalOptions", DISPID_Recordset_MarshalOptions, kGet, 0, 0,
     &RecordsetObject::MarshalOptions},
    {u"MarshalOptions", DISPID_Recordset_MarshalOptions, kPut, 0, 0,
     &RecordsetObject::PutMarshalOptions},
    {u"ActiveConnection", DISPID_Recordset_ActiveConnection, kGet, 0, 0,
     &RecordsetObject::ActiveConnection},
    {u"ActiveConnection", DISPID_Recordset_ActiveConnection, kPut, 0, 0,
     &RecordsetObject::PutActiveConnection},
    {u"Source", DISPID_Recordset_Source, kGet, 0, 0, &RecordsetObject::Source},
    {u"Source", DISPID_Recordset_Source, kPut, 0, 0, &RecordsetObject::PutSource},
    {u"CompareBookmarks", DISPID_Recordset_CompareBookmarks, kMethod, 2, 0,
     &RecordsetObject::CompareBookmarks},
    {u"Clone", DISPID_Recordset_Clone, kMethod, 0, 1, &RecordsetObject::Clone},
    {u"NextRecordset", DISPID_Recordset_NextRecordset, kMethod, 0, 1,
     &RecordsetObject::NextRecordset},
    {u"Properties", DISPID_Recordset_Properties, kGet, 0, 0, &RecordsetObject::Properties},
    // What changes rows, or needs the platform's own recordset (saving,
    // opening anew), is not supported: error 3251 rather than a missing
    // member.
    {u"AddNew", DISPID_Recordset_AddNew, kMethod, 0, 2, &RecordsetObject::NotSupported},
    {u"Update", DISPID_Recordset_Update, kMethod, 0, 2, &RecordsetObject::NotSupported},
    {u"Delete", DISPID_Recordset_Delete, kMethod, 0, 1, &RecordsetObject::NotSupported},
    {u"CancelUpdate", DISPID_Recordset_CancelUpdate, kMethod, 0, 0,
     &RecordsetObject::NotSupported},
    {u"UpdateBatch", DISPID_Recordset_UpdateBatch, kMethod, 0, 1,
     &RecordsetObject::NotSupported},
    {u"CancelBatch", DISPID_Recordset_CancelBatch, kMethod, 0, 1,
     &RecordsetObject::NotSupported},
    {u"Requery", DISPID_Recordset_Requery, kMethod, 0, 1, &RecordsetObject::NotSupported},
    {u"Resync", DISPID_Recordset_Resync, kMethod, 0, 2, &RecordsetObject::NotSupported},
    {u"Save", DISPID_Recordset_Save, kMethod, 0, 2, &RecordsetObject::NotSupported},
    {u"Open", DISPID_Recordset_Open, kMethod, 0, 5, &RecordsetObject::NotSupported},
    // Seek needs an index, which a client-side set has not.
    {u"Seek", DISPID_Recordset_Seek, kMethod, 1, 1, &RecordsetObject::NotSupported},
};

// ---- The members -----------------------------------------------------------------

HRESULT NotSupportedError(Invocation& call) {
  return FromError(call.excepinfo, quenlor::Error(kErrFeatureNotAvailable, kFeatureNotAvailable));
}

HRESULT RecordsetObject::NotSupported(Invocation& call) { return NotSupportedError(call); }
HRESULT FieldsObject::NotSupported(Invocation& call) { return NotSupportedError(call); }
HRESULT FieldObject::NotSupported(Invocation& call) { return NotSupportedError(call); }

HRESULT RecordsetObject::OrdinalOf(Invocation& call, int32_t* out) {
  const VARIANT* arg = call.Arg(0);
  // A text is a name; anything numeric an ordinal.
  const VARTYPE base = Deref(arg) != nullptr ? Deref(arg)->vt & ~VT_BYREF : VT_EMPTY;
  com::Variant index;
  int32_t& ordinal = *out;
  ordinal = -1;
  HRESULT hr;
  hr = Guarded(call, [&]() -> HRESULT {
    if (base == VT_BSTR) {
      HRESULT coerced = CoerceArgument(call.params, 0, VT_BSTR, index.get(), call.argerr);
      if (FAILED(coerced)) return coerced;
      const std::u16string name = com::BstrText(V_UNION(index, bstrVal));
      const quenlor::Fields fields = set_->Fields();
      const std::u16string found = fields.Item(name).Name();  // raises when missing
      for (int32_t i = 0; i < fields.Count(); ++i) {
        if (fields.Item(i).Name() == found) {
          ordinal = i;
          break;
        }
      }
      return S_OK;
    }
    if (base == VT_NULL || base == VT_EMPTY || base == VT_DISPATCH || base == VT_UNKNOWN) {
      if (call.argerr != nullptr) *call.argerr = call.SlotOf(0);
      return DISP_E_TYPEMISMATCH;
    }
    HRESULT coerced = CoerceArgument(call.params, 0, VT_I4, index.get(), call.argerr);
    if (FAILED(coerced)) return coerced;
    ordinal = V_UNION(index, lVal);
    (void)set_->Fields().Item(ordinal).Name();  // raises when out of range
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  return ordinal < 0 ? E_UNEXPECTED : S_OK;
}

HRESULT RecordsetObject::Item(Invocation& call) {
  int32_t ordinal = -1;
  const HRESULT hr = OrdinalOf(call, &ordinal);
  if (FAILED(hr)) return hr;
  return HandOut(new FieldObject(this, ordinal), call);
}

// rs.Collect(index) is rs.Fields(index).Value without a Field object.
HRESULT RecordsetObject::Collect(Invocation& call) {
  int32_t ordinal = -1;
  const HRESULT hr = OrdinalOf(call, &ordinal);
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    const quenlor::Value& value = set_->Fields().Item(ordinal).Value();
    ValueRead(ordinal);
    return call.result == nullptr ? S_OK : ToVariant(value, call.result);
  });
}

HRESULT RecordsetObject::PutCacheSize(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    if (V_UNION(v, lVal) < 1) throw quenlor::Error(data::kErrInvalidArgument, "cache size");
    cache_size_ = V_UNION(v, lVal);  // every row is held anyway
    return S_OK;
  });
}

// The limit applies when a set is opened: an open set refuses it, as the
// platform's does; a closed one keeps it (it is never opened again).
HRESULT RecordsetObject::PutMaxRecords(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    if (set_->IsOpen()) throw quenlor::Error(quenlor::kErrObjectOpen, kObjectOpen);
    if (V_UNION(v, lVal) < 0) throw quenlor::Error(data::kErrInvalidArgument, "max records");
    max_records_ = V_UNION(v, lVal);
    return S_OK;
  });
}

// Every row is as it was read: nothing in a read-only set is ever changed.
HRESULT RecordsetObject::Status(Invocation& call) {
  return Guarded(call, [&] {
    if (view_.IsBOF() || view_.IsEOF()) RaiseNoCurrentRecord();
    return PutI4(call, kRecUnmodified);
  });
}

HRESULT RecordsetObject::PutMarshalOptions(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    const int32_t options = V_UNION(v, lVal);
    if (options != kMarshalAll && options != kMarshalModifiedOnly) {
      throw quenlor::Error(data::kErrInvalidArgument, "marshal options");
    }
    marshal_options_ = options;
    return S_OK;
  });
}

// The set has no connection: setting none (Nothing or Empty) leaves it so;
// a connection cannot be given to it.
HRESULT RecordsetObject::PutActiveConnection(Invocation& call) {
  const VARIANT* value = Deref(call.PutValue());
  const bool none = value->vt == VT_EMPTY ||
                    (value->vt == VT_DISPATCH && V_UNION(value, pdispVal) == nullptr) ||
                    (value->vt == VT_UNKNOWN && V_UNION(value, punkVal) == nullptr);
  return none ? S_OK : NotSupported(call);
}

// A source is what an Open runs: an open set refuses a new one, and a
// closed one is never opened again.
HRESULT RecordsetObject::PutSource(Invocation& call) {
  if (set_->IsOpen()) {
    return FromError(call.excepinfo, quenlor::Error(quenlor::kErrObjectOpen, kObjectOpen));
  }
  return NotSupported(call);
}

HRESULT RecordsetObject::CompareBookmarks(Invocation& call) {
  com::Variant first, second;
  HRESULT hr;
  if (FAILED(hr = CoerceArgument(call.params, 0, VT_R8, first.get(), call.argerr)) ||
      FAILED(hr = CoerceArgument(call.params, 1, VT_R8, second.get(), call.argerr))) {
    return hr;
  }
  return Guarded(call, [&] {
    const std::optional<int> order =
        view_.Compare(V_UNION(first, dblVal), V_UNION(second, dblVal));
    return PutI4(call, !order        ? kCompareNotComparable
                       : *order < 0  ? kCompareLessThan
                       : *order == 0 ? kCompareEqual
                                     : kCompareGreaterThan);
  });
}

// A set of its own over a copy of the rows, on its first row, with no
// filter or sort order; read-only in any case (the lock type asked may be
// the original's or adLockReadOnly, as the platform allows).
HRESULT RecordsetObject::Clone(Invocation& call) {
  int32_t lock = kLockUnspecified;
  const HRESULT hr = IntArg(call, 0, kLockUnspecified, &lock);
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    if (lock != kLockUnspecified && lock != adLockReadOnly) {
      throw quenlor::Error(data::kErrInvalidArgument, "lock type");
    }
    auto copy = std::make_unique<Recordset>();
    RecordsetInternal::OpenCopyOf(*copy, *set_);
    if (lock == adLockReadOnly) copy->put_LockType(adLockReadOnly);
    return HandOut(new RecordsetObject(std::move(copy)), call);
  });
}

HRESULT RecordsetObject::GetChunk(Invocation& call, int32_t ordinal, int32_t size) {
  return Guarded(call, [&]() -> HRESULT {
    const quenlor::Value& v = set_->Fields().Item(ordinal).Value();  // raises at BOF/EOF
    const int32_t type = ShapeOf(ordinal).type;
    if (type != kTypeVarWChar && type != kTypeLongVarWChar && type != kTypeLongVarBinary) {
      throw quenlor::Error(kErrFeatureNotAvailable, kFeatureNotAvailable);
    }
    if (size < 0) throw quenlor::Error(data::kErrInvalidArgument, "size");
    if (chunk_.ordinal != ordinal || chunk_.moves != view_.moves()) {
      chunk_ = {ordinal, view_.moves(), 0};
    }
    if (v.IsNull()) {
      if (call.result != nullptr) call.result->vt = VT_NULL;
      return S_OK;
    }
    const bool bytes = v.type() == quenlor::Value::Type::kBlob;
    const std::u16string text = bytes ? std::u16string() : v.type() == quenlor::Value::Type::kText
                                                               ? std::u16string(v.text())
                                                               : v.ToText();
    const size_t length = bytes ? v.blob().size() : text.size();
    if (chunk_.offset >= length) {
      if (call.result != nullptr) call.result->vt = VT_NULL;
      return S_OK;
    }
    const size_t from = chunk_.offset, n = std::min(length - from, static_cast<size_t>(size));
    chunk_.offset += n;
    if (call.result == nullptr) return S_OK;
    return bytes ? BytesToVariant(v.blob().data() + from, n, call.result)
                 : PutText(call, std::u16string_view(text).substr(from, n));
  });
}

HRESULT RecordsetObject::Fields(Invocation& call) {
  if (call.Count() > 0) return Item(call);
  return Guarded(call, [&] {
    (void)set_->Fields().Count();  // raises when closed
    return HandOut(new FieldsObject(this), call);
  });
}

HRESULT RecordsetObject::StartOf(Invocation& call, uint32_t position, int64_t* out) {
  const VARIANT* start = Deref(call.Arg(position));
  return Guarded(call, [&]() -> HRESULT {
    if (start != nullptr && start->vt == VT_R8) {
      // A bookmark (bookmarks are doubles; the constants are integers).
      com::Variant v;
      HRESULT hr = CoerceArgument(call.params, position, VT_R8, v.get(), call.argerr);
      if (FAILED(hr)) return hr;
      *out = view_.PositionOf(V_UNION(v, dblVal));
      return S_OK;
    }
    int32_t which = kBookmarkCurrent;
    HRESULT hr = IntArg(call, position, kBookmarkCurrent, &which);
    if (FAILED(hr)) return hr;
    switch (which) {
      case kBookmarkCurrent:
        *out = view_.position();
        return S_OK;
      case kBookmarkFirst:
        *out = 0;
        return S_OK;
      case kBookmarkLast:
        *out = view_.Count() - 1;
        return S_OK;
      default:
        throw quenlor::Error(data::kErrInvalidArgument, "bad start");
    }
  });
}

HRESULT RecordsetObject::Move(Invocation& call) {
  int32_t count = 0;
  int64_t from = 0;
  HRESULT hr;
  if (FAILED(hr = IntArg(call, 0, 0, &count)) || FAILED(hr = StartOf(call, 1, &from))) return hr;
  return Guarded(call, [&] { return view_.Move(count, from), S_OK; });
}

HRESULT RecordsetObject::AbsolutePosition(Invocation& call) {
  return Guarded(call, [&] {
    const int64_t count = view_.Count(), p = view_.position();
    return PutI4(call, count == 0 ? kPosUnknown
                       : p < 0    ? kPosBOF
                       : p >= count ? kPosEOF
                                    : static_cast<int32_t>(p + 1));
  });
}

HRESULT RecordsetObject::PutAbsolutePosition(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    const int32_t p = V_UNION(v, lVal);
    if (p < 1 || p > view_.Count()) throw quenlor::Error(data::kErrInvalidArgument, "position");
    return view_.MoveTo(p - 1), S_OK;
  });
}

HRESULT RecordsetObject::PutPageSize(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    if (V_UNION(v, lVal) < 1) throw quenlor::Error(data::kErrInvalidArgument, "page size");
    page_size_ = V_UNION(v, lVal);
    return S_OK;
  });
}

HRESULT RecordsetObject::PageCount(Invocation& call) {
  return Guarded(call, [&] { return PutI4(call, (view_.Count() + page_size_ - 1) / page_size_); });
}

HRESULT RecordsetObject::AbsolutePage(Invocation& call) {
  return Guarded(call, [&] {
    const int64_t count = view_.Count(), p = view_.position();
    return PutI4(call, count == 0 ? kPosUnknown
                       : p < 0    ? kPosBOF
                       : p >= count ? kPosEOF
                                    : static_cast<int32_t>(p / page_size_ + 1));
  });
}

HRESULT RecordsetObject::PutAbsolutePage(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_I4, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    const int64_t page = V_UNION(v, lVal);
    if (page < 1 || (page - 1) * page_size_ >= view_.Count()) {
      throw quenlor::Error(data::kErrInvalidArgument, "page");
    }
    return view_.MoveTo((page - 1) * page_size_), S_OK;
  });
}

HRESULT RecordsetObject::Filter(Invocation& call) {
  return Guarded(call, [&] {
    (void)view_.Count();
    return view_.filter().empty() ? PutI4(call, filter_constant_) : PutText(call, view_.filter());
  });
}

HRESULT RecordsetObject::PutFilter(Invocation& call) {
  const VARIANT* value = Deref(call.PutValue());
  return Guarded(call, [&]() -> HRESULT {
    if (value->vt == (VT_ARRAY | VT_VARIANT)) {
      // An array of bookmarks.
      SAFEARRAY* a = V_UNION(value, parray);
      std::vector<double> marks;
      const auto* items = a != nullptr && a->cDims == 1 ? static_cast<VARIANT*>(a->pvData) : nullptr;
      for (uint32_t i = 0; items != nullptr && i < a->rgsabound[0].cElements; ++i) {
        com::Variant mark;
        if (FAILED(VariantChangeType(mark.get(), const_cast<VARIANT*>(&items[i]), 0, VT_R8))) {
          throw quenlor::Error(data::kErrInvalidArgument, "bookmark");
        }
        marks.push_back(V_UNION(mark, dblVal));
      }
      view_.SetFilterRows(marks);
      filter_constant_ = kFilterNone;
      return S_OK;
    }
    if (value->vt == VT_BSTR) {
      view_.SetFilter(com::BstrText(V_UNION(value, bstrVal)));
      filter_constant_ = kFilterNone;
      return S_OK;
    }
    com::Variant v;
    HRESULT hr = PutArg(call, VT_I4, v.get());
    if (FAILED(hr)) return hr;
    switch (V_UNION(v, lVal)) {
      case kFilterNone:
      case kFilterFetchedRecords:  // every row was fetched
        view_.SetFilter(u"");
        break;
      case kFilterPendingRecords:  // nothing is pending, affected or in conflict
      case kFilterAffectedRecords:
      case kFilterConflictingRecords:
        view_.SetFilterRows({});
        break;
      default:
        throw quenlor::Error(data::kErrInvalidArgument, "filter");
    }
    filter_constant_ = V_UNION(v, lVal);
    return S_OK;
  });
}

HRESULT RecordsetObject::PutSort(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_BSTR, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] { return view_.SetSort(com::BstrText(V_UNION(v, bstrVal))), S_OK; });
}

HRESULT RecordsetObject::Find(Invocation& call) {
  std::u16string criteria;
  int32_t skip = 0, direction = kSearchForward;
  int64_t start = 0;
  HRESULT hr;
  if (FAILED(hr = TextArg(call, 0, u"", &criteria)) || FAILED(hr = IntArg(call, 1, 0, &skip)) ||
      FAILED(hr = IntArg(call, 2, kSearchForward, &direction)) ||
      FAILED(hr = StartOf(call, 3, &start))) {
    return hr;
  }
  return Guarded(call, [&] {
    if (skip < 0 || (direction != kSearchForward && direction != kSearchBackward)) {
      throw quenlor::Error(data::kErrInvalidArgument, "find");
    }
    if (call.Arg(3) == nullptr && (view_.IsBOF() || view_.IsEOF())) {
      RaiseNoCurrentRecord();
    }
    view_.Find(criteria, skip, direction == kSearchForward, start);
    return S_OK;
  });
}

// The fields GetRows returns: all, or the one or several named (by name or
// ordinal; several in an array).
std::vector<int32_t> FieldList(const quenlor::Fields& fields, const VARIANT* wanted) {
  std::vector<int32_t> out;
  const auto one = [&](const VARIANT* v) {
    v = Deref(v);
    if (v->vt == VT_BSTR) {
      const std::u16string name = com::BstrText(V_UNION(v, bstrVal));
      const std::u16string found = fields.Item(name).Name();
      for (int32_t i = 0; i < fields.Count(); ++i) {
        if (fields.Item(i).Name() == found) out.push_back(i);
      }
      return;
    }
    com::Variant n;
    if (FAILED(VariantChangeType(n.get(), const_cast<VARIANT*>(v), 0, VT_I4))) {
      throw quenlor::Error(data::kErrInvalidArgument, "field");
    }
    (void)fields.Item(V_UNION(n, lVal)).Name();  // raises when out of range
    out.push_back(V_UNION(n, lVal));
  };
  if (wanted == nullptr) {
    for (int32_t i = 0; i < fields.Count(); ++i) out.push_back(i);
  } else if (Deref(wanted)->vt == (VT_ARRAY | VT_VARIANT)) {
    SAFEARRAY* a = V_UNION(Deref(wanted), parray);
    if (a == nullptr || a->cDims != 1) throw quenlor::Error(data::kErrInvalidArgument, "fields");
    for (uint32_t i = 0; i < a->rgsabound[0].cElements; ++i) {
      one(&static_cast<const VARIANT*>(a->pvData)[i]);
    }
  } else {
    one(wanted);
  }
  return out;
}

HRESULT RecordsetObject::GetRows(Invocation& call) {
  int32_t rows = kGetRowsRest;
  int64_t start = 0;
  HRESULT hr;
  if (FAILED(hr = IntArg(call, 0, kGetRowsRest, &rows)) || FAILED(hr = StartOf(call, 1, &start))) {
    return hr;
  }
  return Guarded(call, [&]() -> HRESULT {
    if (start < 0 || start >= view_.Count()) {
      RaiseNoCurrentRecord();
    }
    if (rows < kGetRowsRest) throw quenlor::Error(data::kErrInvalidArgument, "rows");
    const std::vector<int32_t> fields = FieldList(set_->Fields(), call.Arg(2));
    const int64_t n = RowsFrom(start, rows);
    // array(field, row), both from 0: the first dimension varies fastest.
    SAFEARRAYBOUND bounds[2] = {{static_cast<uint32_t>(fields.size()), 0},
                                {static_cast<uint32_t>(n), 0}};
    com::SafeArray array(SafeArrayCreate(VT_VARIANT, 2, bounds));
    if (!array) return E_OUTOFMEMORY;
    auto* cells = static_cast<VARIANT*>(array->pvData);
    for (int64_t r = 0; r < n; ++r) {
      for (size_t f = 0; f < fields.size(); ++f) {
        HRESULT made = ToVariant(view_.ValueAt(start + r, fields[f]),
                                 &cells[static_cast<size_t>(r) * fields.size() + f]);
        if (FAILED(made)) return made;
      }
    }
    view_.MoveTo(start + n);
    if (call.result != nullptr) {
      call.result->vt = VT_ARRAY | VT_VARIANT;
      V_UNION(call.result, parray) = array.release();
    }
    return S_OK;
  });
}

HRESULT RecordsetObject::GetString(Invocation& call) {
  int32_t format = kClipString, rows = kGetRowsRest;
  std::u16string column, row, null_text;
  HRESULT hr;
  if (FAILED(hr = IntArg(call, 0, kClipString, &format)) ||
      FAILED(hr = IntArg(call, 1, kGetRowsRest, &rows)) ||
      FAILED(hr = TextArg(call, 2, u"\t", &column)) || FAILED(hr = TextArg(call, 3, u"\r", &row)) ||
      FAILED(hr = TextArg(call, 4, u"", &null_text))) {
    return hr;
  }
  return Guarded(call, [&] {
    if (format != kClipString || rows < kGetRowsRest) {
      throw quenlor::Error(data::kErrInvalidArgument, "format");
    }
    if (view_.IsBOF() || view_.IsEOF()) {
      RaiseNoCurrentRecord();
    }
    const int64_t start = view_.position(), n = RowsFrom(start, rows);
    const int32_t fields = set_->Fields().Count();
    std::u16string text;
    for (int64_t r = 0; r < n; ++r) {
      for (int32_t f = 0; f < fields; ++f) {
        if (f > 0) text += column;
        const quenlor::Value v = view_.ValueAt(start + r, f);
        text += v.IsNull() ? null_text : v.ToText();
      }
      text += row;
    }
    view_.MoveTo(start + n);
    return PutText(call, text);
  });
}

HRESULT RecordsetObject::PutBookmark(Invocation& call) {
  com::Variant v;
  HRESULT hr = PutArg(call, VT_R8, v.get());
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] { return view_.MoveTo(view_.PositionOf(V_UNION(v, dblVal))), S_OK; });
}

HRESULT RecordsetObject::Supports(Invocation& call) {
  int32_t options = 0;
  HRESULT hr = IntArg(call, 0, 0, &options);
  if (FAILED(hr)) return hr;
  return Guarded(call, [&] {
    (void)view_.Count();
    return PutBool(call, (options & ~kSupported) == 0);
  });
}

#ifdef _WIN32
// A type description of that name alone, made in memory (it lists no
// members: callers reach those through the object's own GetIDsOfNames).
HRESULT RecordsetObject::TypeInfo(IQuenlorTypeInfo** info) {
  ICreateTypeLib2* lib = nullptr;
  HRESULT hr = CreateTypeLib2(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, L"Recordset.tlb", &lib);
  if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_UNEXPECTED;
  ICreateTypeInfo* made = nullptr;
  hr = lib->lpVtbl->CreateTypeInfo(lib, const_cast<LPOLESTR>(L"Recordset"), TKIND_DISPATCH, &made);
  if (SUCCEEDED(hr)) {
    hr = made->lpVtbl->QueryInterface(made, &IID_ITypeInfo, reinterpret_cast<void**>(info));
    made->lpVtbl->Release(made);
  }
  lib->lpVtbl->Release(lib);
  return SUCCEEDED(hr) ? S_OK : hr == E_OUTOFMEMORY ? hr : E_UNEXPECTED;
}
#endif

DISPID RecordsetObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kRecordsetMembers, name);
}

HRESULT RecordsetObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kRecordsetMembers, *this, dispid, call);
}

// ---- Fields: the members and the enumerator -------------------------------------

// The enumerator For Each walks: a new Field object for each column in turn;
// without a set, nothing (the enumerator of an empty Properties collection).
class FieldEnumerator : public com::Object<IEnumVARIANT> {
 public:
  FieldEnumerator(RecordsetObject* set, int32_t next);
  ~FieldEnumerator() override;

 private:
  bool Answers(const IID& iid) const override { return IsEqualGUID(&iid, &kIidEnumVariant); }
  HRESULT CheckCaller() const override {
    return apartment_.OnOwnerThread() ? S_OK : RPC_E_WRONG_THREAD;
  }
  static FieldEnumerator* Self(IEnumVARIANT* p) { return static_cast<FieldEnumerator*>(p); }
  static HRESULT QUENLOR_STDCALL Next(IEnumVARIANT* This, ULONG count, VARIANT* out,
                                      ULONG* fetched);
  static HRESULT QUENLOR_STDCALL Skip(IEnumVARIANT* This, ULONG count);
  static HRESULT QUENLOR_STDCALL Reset(IEnumVARIANT* This);
  static HRESULT QUENLOR_STDCALL Clone(IEnumVARIANT* This, IEnumVARIANT** out);
  static const IEnumVARIANTVtbl kVtbl;
  int32_t Columns() const {
    return set_ != nullptr && set_->set().IsOpen() ? set_->set().Fields().Count() : 0;
  }

  Apartment apartment_;
  RecordsetObject* set_;
  int32_t next_;
};

FieldEnumerator::FieldEnumerator(RecordsetObject* set, int32_t next) : set_(set), next_(next) {
  lpVtbl = const_cast<IEnumVARIANTVtbl*>(&kVtbl);
  if (set_ != nullptr) set_->AddRef();
  ObjectCreated();
}
FieldEnumerator::~FieldEnumerator() {
  if (set_ != nullptr) set_->Release();
  ObjectDestroyed();
}

HRESULT QUENLOR_STDCALL FieldEnumerator::Next(IEnumVARIANT* This, ULONG count, VARIANT* out,
                                              ULONG* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (count > 0 && out == nullptr) return E_POINTER;
  if (count > 1 && fetched == nullptr) return E_INVALIDARG;
  FieldEnumerator* self = Self(This);
  if (!self->apartment_.OnOwnerThread()) return RPC_E_WRONG_THREAD;
  try {
    const int32_t columns = self->Columns();
    ULONG done = 0;
    for (; done < count && self->next_ < columns; ++done) {
      VariantInit(&out[done]);
      out[done].vt = VT_DISPATCH;
      V_UNION(&out[done], pdispVal) = (new FieldObject(self->set_, self->next_++))->iface();
    }
    if (fetched != nullptr) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT QUENLOR_STDCALL FieldEnumerator::Skip(IEnumVARIANT* This, ULONG count) {
  FieldEnumerator* self = Self(This);
  if (!self->apartment_.OnOwnerThread()) return RPC_E_WRONG_THREAD;
  const int32_t columns = self->Columns();
  const int64_t to = int64_t{self->next_} + count;
  self->next_ = static_cast<int32_t>(to > columns ? columns : to);
  return to > columns ? S_FALSE : S_OK;
}

HRESULT QUENLOR_STDCALL FieldEnumerator::Reset(IEnumVARIANT* This) {
  if (!Self(This)->apartment_.OnOwnerThread()) return RPC_E_WRONG_THREAD;
  Self(This)->next_ = 0;
  return S_OK;
}

HRESULT QUENLOR_STDCALL FieldEnumerator::Clone(IEnumVARIANT* This, IEnumVARIANT** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  FieldEnumerator* self = Self(This);
  if (!self->apartment_.OnOwnerThread()) return RPC_E_WRONG_THREAD;
  try {
    *out = (new FieldEnumerator(self->set_, self->next_))->iface();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

const IEnumVARIANTVtbl FieldEnumerator::kVtbl = {
    FieldEnumerator::QueryInterfaceSlot, FieldEnumerator::AddRefSlot, FieldEnumerator::ReleaseSlot,
    FieldEnumerator::Next, FieldEnumerator::Skip, FieldEnumerator::Reset, FieldEnumerator::Clone};

FieldsObject::FieldsObject(RecordsetObject* set)
    : DispatchObject(FieldsTable<WideCount>(), kFieldsIids, FieldsTable<int32_t>(), kNewerFieldsIids),
      set_(set) {
  set_->AddRef();
}
FieldsObject::~FieldsObject() { set_->Release(); }

HRESULT FieldsObject::Item(Invocation& call) { return set_->Item(call); }

HRESULT FieldsObject::Count(Invocation& call) {
  return Guarded(call, [&] { return PutI4(call, set_->set().Fields().Count()); });
}

// A new enumerator into the call's result (released when none is wanted).
HRESULT HandOutEnumerator(FieldEnumerator* e, Invocation& call) {
  if (call.result == nullptr) {
    e->Release();
    return S_OK;
  }
  call.result->vt = VT_UNKNOWN;
  V_UNION(call.result, punkVal) = reinterpret_cast<IUnknown*>(e->iface());
  return S_OK;
}

HRESULT FieldsObject::NewEnum(Invocation& call) {
  return Guarded(call, [&] {
    (void)set_->set().Fields().Count();  // raises when closed
    return HandOutEnumerator(new FieldEnumerator(set_, 0), call);
  });
}

DISPID FieldsObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kFieldsMembers, name);
}

HRESULT FieldsObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kFieldsMembers, *this, dispid, call);
}

// ---- Properties: the members ----------------------------------------------------

HRESULT PropertiesObject::Item(Invocation& call) {
  return FromError(call.excepinfo, quenlor::Error(kErrItemNotFound, kItemNotFound));
}

HRESULT PropertiesObject::Count(Invocation& call) { return PutI4(call, 0); }

HRESULT PropertiesObject::NewEnum(Invocation& call) {
  return HandOutEnumerator(new FieldEnumerator(nullptr, 0), call);
}

DISPID PropertiesObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kPropertiesMembers, name);
}

HRESULT PropertiesObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kPropertiesMembers, *this, dispid, call);
}

// ---- Field --------------------------------------------------------------------------

FieldObject::FieldObject(RecordsetObject* set, int32_t ordinal)
    : DispatchObject(FieldTable<WideCount>(), kFieldIids, FieldTable<int32_t>(), kNewerFieldIids),
      set_(set),
      ordinal_(ordinal) {
  set_->AddRef();
}
FieldObject::~FieldObject() { set_->Release(); }

quenlor::Field FieldObject::Current() const { return set_->set().Fields().Item(ordinal_); }

HRESULT FieldObject::Name(Invocation& call) {
  return Guarded(call, [&] { return PutText(call, Current().Name()); });
}

HRESULT FieldObject::Value(Invocation& call) {
  return Guarded(call, [&] {
    const quenlor::Value& value = Current().Value();
    set_->ValueRead(ordinal_);
    return call.result == nullptr ? S_OK : ToVariant(value, call.result);
  });
}

Shape ShapeOfColumn(Recordset& set, int32_t ordinal) {
  const quenlor::Field field = set.Fields().Item(ordinal);  // raises when closed or out of range
  const int64_t rows = RecordsetInternal::RowCount(set);
  const int64_t here = RecordsetInternal::Position(set);
  bool any = false, text = false, wide = false, big = false, real = false, bytes = false;
  for (int64_t r = 0; r < rows; ++r) {
    RecordsetInternal::SetPosition(set, r);
    const quenlor::Value& v = field.Value();
    switch (v.type()) {
      case quenlor::Value::Type::kNull:
        continue;
      case quenlor::Value::Type::kInteger:
        big = big || v.integer() < std::numeric_limits<int32_t>::min() ||
              v.integer() > std::numeric_limits<int32_t>::max();
        break;
      case quenlor::Value::Type::kReal:
        real = true;
        break;
      case quenlor::Value::Type::kText:
        text = true;
        wide = wide || v.text().size() > 255;
        break;
      case quenlor::Value::Type::kBlob:
        bytes = true;
        break;
    }
    any = true;
  }
  RecordsetInternal::SetPosition(set, here);
  if (!any || text) return wide ? Shape{kTypeLongVarWChar, 536870910} : Shape{kTypeVarWChar, 255};
  if (bytes) return {kTypeLongVarBinary, 1073741823};
  if (real) return {kTypeDouble, 8};
  return big ? Shape{kTypeBigInt, 8} : Shape{kTypeInteger, 4};
}

Shape FieldObject::ShapeOf() const { return set_->ShapeOf(ordinal_); }

HRESULT FieldObject::Type(Invocation& call) {
  return Guarded(call, [&] { return PutI4(call, ShapeOf().type); });
}

HRESULT FieldObject::DefinedSize(Invocation& call) {
  return Guarded(call, [&] { return PutI4(call, ShapeOf().defined_size); });
}

// The value's length: characters of a text, bytes otherwise; 0 for Null.
HRESULT FieldObject::ActualSize(Invocation& call) {
  return Guarded(call, [&] {
    const quenlor::Value& v = Current().Value();
    switch (v.type()) {
      case quenlor::Value::Type::kNull:
        return PutI4(call, 0);
      case quenlor::Value::Type::kText:
        return PutI4(call, static_cast<int32_t>(v.text().size()));
      case quenlor::Value::Type::kBlob:
        return PutI4(call, static_cast<int32_t>(v.blob().size()));
      default:
        return PutI4(call, ShapeOf().defined_size);
    }
  });
}

HRESULT FieldObject::Attributes(Invocation& call) {
  return Guarded(call, [&] {
    const int32_t type = ShapeOf().type;
    int32_t bits = kFldIsNullable | kFldMayBeNull;
    if (type == kTypeLongVarWChar || type == kTypeLongVarBinary) bits |= kFldLong;
    if (type == kTypeInteger || type == kTypeBigInt || type == kTypeDouble) bits |= kFldFixed;
    return PutI4(call, bits);
  });
}

// Digits of the column's numbers (a 32-bit integer's 10, a 64-bit one's
// 19, a double's 15), 255 where it has none; the scale of an integer is 0,
// and that of anything else 255 (none fixed).
HRESULT FieldObject::Precision(Invocation& call) {
  return Guarded(call, [&] {
    switch (ShapeOf().type) {
      case kTypeInteger:
        return PutI4(call, 10);
      case kTypeBigInt:
        return PutI4(call, 19);
      case kTypeDouble:
        return PutI4(call, 15);
      default:
        return PutI4(call, kNoPrecision);
    }
  });
}

HRESULT FieldObject::NumericScale(Invocation& call) {
  return Guarded(call, [&] {
    const int32_t type = ShapeOf().type;
    return PutI4(call, type == kTypeInteger || type == kTypeBigInt ? 0 : kNoPrecision);
  });
}

HRESULT FieldObject::GetChunk(Invocation& call) {
  int32_t size = 0;
  const HRESULT hr = IntArg(call, 0, 0, &size);
  return FAILED(hr) ? hr : set_->GetChunk(call, ordinal_, size);
}

HRESULT FieldObject::Status(Invocation& call) {
  return Guarded(call, [&] { return (void)Current().Name(), PutI4(call, kFieldOK); });
}

HRESULT FieldObject::Nothing(Invocation& call) { return RecordsetObject::Nothing(call); }

HRESULT FieldObject::Properties(Invocation& call) {
  return Guarded(call, [&] { return (void)Current().Name(), NewProperties(call); });
}

DISPID FieldObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kFieldMembers, name);
}

HRESULT FieldObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kFieldMembers, *this, dispid, call);
}

// ---- The published tables ----------------------------------------------------------
//
// Slot by slot from IDispatch's on, in the published order: Get, Put and
// Call forward to the member of that identifier (vtable_slots.h), No
// answers "not supported" for what the read-only set does not have; each
// with the slot's published arguments (L a 32-bit integer or enumeration,
// P a count, size or position (the table's Count), B a BSTR, V a VARIANT,
// VB a VARIANT_BOOL, D an object, U an IUnknown).

using slots::Slot;
using L = int32_t;
using B = BSTR;
using V = VARIANT;
using VB = VARIANT_BOOL;
using D = IDispatch*;
using U = IUnknown*;

template <DISPID Id, typename T>
Slot Get() {
  return slots::S<&slots::Forward<Id, DISPATCH_PROPERTYGET, IDispatch, T*>>();
}
template <DISPID Id, typename T>
Slot Put() {
  return slots::S<&slots::Forward<Id, DISPATCH_PROPERTYPUT, IDispatch, T>>();
}
template <DISPID Id, typename... A>
Slot Call() {
  return slots::S<&slots::Forward<Id, DISPATCH_METHOD, IDispatch, A...>>();
}
// A property read or written with arguments (an index) besides its value.
template <DISPID Id, typename... A>
Slot GetWith() {
  return slots::S<&slots::Forward<Id, DISPATCH_PROPERTYGET, IDispatch, A...>>();
}
template <DISPID Id, typename... A>
Slot PutWith() {
  return slots::S<&slots::Forward<Id, DISPATCH_PROPERTYPUT, IDispatch, A...>>();
}
template <typename... A>
Slot No() {
  return slots::S<&slots::Refuse<IDispatch, A...>>();
}

// NextRecordset(RecordsAffected, out): there is no next set, so nothing
// was affected either; the count the caller passed is left as it was.
HRESULT QUENLOR_STDCALL NextRecordsetSlot(IDispatch* This, VARIANT* /*affected*/, IDispatch** out) {
  return slots::Forward<DISPID_Recordset_NextRecordset, DISPATCH_METHOD, IDispatch, IDispatch**>(
      This, out);
}

template <typename P>
const IDispatchVtbl* RecordsetTable() {
  static const slots::Vtbl<78> table = {HeadOf<P>(), {
      Get<DISPID_Recordset_Properties, D>(),              // 7 get_Properties
      Get<DISPID_Recordset_AbsolutePosition, P>(),        // get_AbsolutePosition
      Put<DISPID_Recordset_AbsolutePosition, P>(),        // put_AbsolutePosition
      Put<DISPID_Recordset_ActiveConnection, D>(),        // putref_ActiveConnection
      Put<DISPID_Recordset_ActiveConnection, V>(),        // put_ActiveConnection
      Get<DISPID_Recordset_ActiveConnection, V>(),        // get_ActiveConnection
      Get<DISPID_Recordset_BOF, VB>(),                    // get_BOF
      Get<DISPID_Recordset_Bookmark, V>(),                // get_Bookmark
      Put<DISPID_Recordset_Bookmark, V>(),                // put_Bookmark
      Get<DISPID_Recordset_CacheSize, L>(),               // get_CacheSize
      Put<DISPID_Recordset_CacheSize, L>(),               // put_CacheSize
      Get<DISPID_Recordset_CursorType, L>(),              // get_CursorType
      No<L>(),                                            // put_CursorType
      Get<DISPID_Recordset_EOF, VB>(),                    // get_EOF
      Get<DISPID_Recordset_Fields, D>(),                  // get_Fields
      Get<DISPID_Recordset_LockType, L>(),                // get_LockType
      No<L>(),                                            // put_LockType
      Get<DISPID_Recordset_MaxRecords, P>(),              // get_MaxRecords
      Put<DISPID_Recordset_MaxRecords, P>(),              // put_MaxRecords
      Get<DISPID_Recordset_RecordCount, P>(),             // get_RecordCount
      Put<DISPID_Recordset_Source, D>(),                  // putref_Source
      Put<DISPID_Recordset_Source, B>(),                  // put_Source
      Get<DISPID_Recordset_Source, V>(),                  // get_Source
      Call<DISPID_Recordset_AddNew, V, V>(),              // 30 AddNew
      Call<DISPID_Recordset_CancelUpdate>(),              // CancelUpdate
      Call<DISPID_Recordset_Close>(),                     // Close
      Call<DISPID_Recordset_Delete, L>(),                 // Delete
      Call<DISPID_Recordset_GetRows, L, V, V, V*>(),      // GetRows
      Call<DISPID_Recordset_Move, P, V>(),                // Move
      Call<DISPID_Recordset_MoveNext>(),                  // MoveNext
      Call<DISPID_Recordset_MovePrevious>(),              // MovePrevious
      Call<DISPID_Recordset_MoveFirst>(),                 // MoveFirst
      Call<DISPID_Recordset_MoveLast>(),                  // MoveLast
      Call<DISPID_Recordset_Open, V, V, L, L, L>(),       // 40 Open
      Call<DISPID_Recordset_Requery, L>(),                // Requery
      Call<DISPID_Recordset_Resync, L>(),                 // _xResync
      Call<DISPID_Recordset_Update, V, V>(),              // Update
      Get<DISPID_Recordset_AbsolutePage, P>(),            // get_AbsolutePage
      Put<DISPID_Recordset_AbsolutePage, P>(),            // put_AbsolutePage
      Get<DISPID_Recordset_EditMode, L>(),                // get_EditMode
      Get<DISPID_Recordset_Filter, V>(),                  // get_Filter
      Put<DISPID_Recordset_Filter, V>(),                  // put_Filter
      Get<DISPID_Recordset_PageCount, P>(),               // get_PageCount
      Get<DISPID_Recordset_PageSize, L>(),                // 50 get_PageSize
      Put<DISPID_Recordset_PageSize, L>(),                // put_PageSize
      Get<DISPID_Recordset_Sort, B>(),                    // get_Sort
      Put<DISPID_Recordset_Sort, B>(),                    // put_Sort
      Get<DISPID_Recordset_Status, L>(),                  // get_Status
      Get<DISPID_Recordset_State, L>(),                   // get_State
      Call<DISPID_Recordset_Clone, D*>(),                 // _xClone
      Call<DISPID_Recordset_UpdateBatch, L>(),            // UpdateBatch
      Call<DISPID_Recordset_CancelBatch, L>(),            // CancelBatch
      Get<DISPID_Recordset_CursorLocation, L>(),          // get_CursorLocation
      No<L>(),                                            // 60 put_CursorLocation
      slots::S<&NextRecordsetSlot>(),                     // NextRecordset
      Call<DISPID_Recordset_Supports, L, VB*>(),          // Supports
      GetWith<DISPID_Recordset_Collect, V, V*>(),         // get_Collect
      PutWith<DISPID_Recordset_Collect, V, V>(),          // put_Collect
      Get<DISPID_Recordset_MarshalOptions, L>(),          // get_MarshalOptions
      Put<DISPID_Recordset_MarshalOptions, L>(),          // put_MarshalOptions
      Call<DISPID_Recordset_Find, B, P, L, V>(),          // Find
      No<>(),                                             // Cancel
      No<U*>(),                                           // get_DataSource
      No<U>(),                                            // 70 putref_DataSource
      No<B, L>(),                                         // _xSave
      No<D*>(),                                           // get_ActiveCommand
      No<VB>(),                                           // put_StayInSync
      No<VB*>(),                                          // get_StayInSync
      Call<DISPID_Recordset_GetString, L, L, B, B, B, B*>(),  // GetString
      No<B*>(),                                           // get_DataMember
      No<B>(),                                            // put_DataMember
      Call<DISPID_Recordset_CompareBookmarks, V, V, L*>(),  // CompareBookmarks
      Call<DISPID_Recordset_Clone, L, D*>(),              // Clone
      Call<DISPID_Recordset_Resync, L, L>(),              // 80 Resync
      No<V, L>(),                                         // Seek
      No<B>(),                                            // put_Index
      No<B*>(),                                           // get_Index
      Call<DISPID_Recordset_Save, V, L>(),                // 84 Save
  }};
  return &table.dispatch;
}

template <typename P>
const IDispatchVtbl* FieldsTable() {
  static const slots::Vtbl<10> table = {HeadOf<P>(), {
      Get<DISPID_Fields_Count, L>(),                      // 7 get_Count
      Get<DISPID_Fields_NewEnum, U>(),                    // _NewEnum
      Call<DISPID_Fields_Refresh>(),                      // Refresh
      GetWith<DISPID_Fields_Item, V, D*>(),               // get_Item
      No<B, L, P, L>(),                                   // _Append
      Call<DISPID_Fields_Delete, V>(),                    // Delete
      No<B, L, P, L, V>(),                                // Append
      No<>(),                                             // Update
      No<L>(),                                            // Resync
      No<>(),                                             // 16 CancelUpdate
  }};
  return &table.dispatch;
}

template <typename P>
const IDispatchVtbl* FieldTable() {
  static const slots::Vtbl<22> table = {HeadOf<P>(), {
      Get<DISPID_Field_Properties, D>(),                  // 7 get_Properties
      Get<DISPID_Field_ActualSize, P>(),                  // get_ActualSize
      Get<DISPID_Field_Attributes, L>(),                  // get_Attributes
      Get<DISPID_Field_DefinedSize, P>(),                 // get_DefinedSize
      Get<DISPID_Field_Name, B>(),                        // get_Name
      Get<DISPID_Field_Type, L>(),                        // get_Type
      Get<DISPID_Field_Value, V>(),                       // get_Value
      Put<DISPID_Field_Value, V>(),                       // put_Value
      Get<DISPID_Field_Precision, uint8_t>(),             // get_Precision
      Get<DISPID_Field_NumericScale, uint8_t>(),          // get_NumericScale
      Call<DISPID_Field_AppendChunk, V>(),                // AppendChunk
      Call<DISPID_Field_GetChunk, L, V*>(),               // GetChunk
      Get<DISPID_Field_OriginalValue, V>(),               // get_OriginalValue
      Get<DISPID_Field_UnderlyingValue, V>(),             // 20 get_UnderlyingValue
      Get<DISPID_Field_DataFormat, U>(),                  // get_DataFormat
      No<U>(),                                            // putref_DataFormat
      No<uint8_t>(),                                      // put_Precision
      No<uint8_t>(),                                      // put_NumericScale
      No<L>(),                                            // put_Type
      No<P>(),                                            // put_DefinedSize
      No<L>(),                                            // put_Attributes
      Get<DISPID_Field_Status, L>(),                      // 28 get_Status
  }};
  return &table.dispatch;
}

const IDispatchVtbl* PropertiesTable() {
  static const slots::Vtbl<4> table = {DispatchObject::DispatchSlots(), {
      Get<DISPID_Properties_Count, L>(),                  // 7 get_Count
      Get<DISPID_Properties_NewEnum, U>(),                // _NewEnum
      Call<DISPID_Properties_Refresh>(),                  // Refresh
      GetWith<DISPID_Properties_Item, V, D*>(),           // 10 get_Item
  }};
  return &table.dispatch;
}

}  // namespace

HRESULT NewRecordsetObject(std::unique_ptr<Recordset> set, IDispatch** out) {
  *out = nullptr;
  try {
    *out = (new RecordsetObject(std::move(set)))->iface();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const quenlor::Error&) {  // a closed set
    return E_UNEXPECTED;
  }
}

}  // namespace quenlor::com_server
