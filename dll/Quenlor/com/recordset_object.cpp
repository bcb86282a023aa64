// The result set that GetUsers hands to a client, as late-bound objects:
//   Recordset: BOF, EOF, RecordCount, Fields (default member), MoveFirst,
//              MoveNext, Close;
//   Fields:    Count, Item(name or ordinal) (default member);
//   Field:     Name, Value (default member).
// A Fields or Field object holds a reference to its Recordset object, so the
// rows live as long as any of them. A Field reads the current row each time
// it is asked, as the platform's fields do. Errors of the result set (no
// current record, no such field, closed) come out as DISP_E_EXCEPTION with
// the error's code in scode.
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "dll/Quenlor/com/server.h"
#include "platform/coding/coding.h"
#include "platform/com/com_util.h"

namespace quenlor::com_server {
namespace {

constexpr char16_t kSource[] = u"Quenlor.Recordset";

struct NamedId {
  const char16_t* name;
  DISPID id;
};

// Linear search that ignores ASCII case, since late-bound clients may spell a member in any case.
// The callers pass n as a literal, so a name added to a table is found only once that count is
// raised too.
DISPID Lookup(const NamedId* table, size_t n, std::u16string_view name) {
  for (size_t i = 0; i < n; ++i) {
    if (platform::EqualIgnoringAsciiCase(table[i].name, name)) return table[i].id;
  }
  return DISPID_UNKNOWN;
}

// The caller must return this result as it is: it tells the client to look in excepinfo.
HRESULT FromError(EXCEPINFO* excepinfo, const quenlor::Error& e) {
  return RaiseException(excepinfo, kSource, e.code(), com::Utf8ToUtf16(e.description()));
}

// A database value as a VARIANT: Null, a 32-bit integer when it fits (else
// a 64-bit one), a double, a text, or bytes as an array of 16-bit integers.
HRESULT ToVariant(const quenlor::Value& value, VARIANT* out) {
  // Initialised, not cleared: a value that out already owned would leak. A failure below leaves it
  // VT_EMPTY.
  VariantInit(out);
  switch (value.type()) {
    case quenlor::Value::Type::kNull:
      out->vt = VT_NULL;
      return S_OK;
    case quenlor::Value::Type::kInteger: {
      const int64_t n = value.integer();
      // 2147483647 goes out as VT_I4, 2147483648 as VT_I8.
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
      // A null BSTR reads as an empty text, so on failure the type is reset to keep lack of memory
      // from looking like a value.
      return V_UNION(out, bstrVal) == nullptr ? (out->vt = VT_EMPTY, E_OUTOFMEMORY) : S_OK;
    case quenlor::Value::Type::kBlob: {
      // Bytes as an array of 16-bit integers, one per byte.
      const auto& bytes = value.blob();
      SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
      if (a == nullptr) return E_OUTOFMEMORY;
      // Written without locking the array, since nobody else has it yet. An empty blob gives an
      // array without elements, not Null.
      for (size_t i = 0; i < bytes.size(); ++i) static_cast<int16_t*>(a->pvData)[i] = bytes[i];
      out->vt = VT_ARRAY | VT_I2;
      V_UNION(out, parray) = a;
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Demands the exact number of arguments, all positional. Named ones are reported first, because
// cArgs counts them as well.
HRESULT CheckArgs(const DISPPARAMS* params, uint32_t expected) {
  if (params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
  if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
  return S_OK;
}

// These test single bits rather than equality because a client may combine flags: a script that
// reads x = rs.Fields(0) can send method and property-get together.
bool IsGet(uint16_t flags) { return (flags & DISPATCH_PROPERTYGET) != 0; }
bool IsMethod(uint16_t flags) { return (flags & DISPATCH_METHOD) != 0; }
bool IsPut(uint16_t flags) {
  return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
}

// The two classes below only store pointers to it. Their members that call it are defined after
// its body, where the type is complete.
class RecordsetObject;

// ---- Field -------------------------------------------------------------------

class FieldObject : public DispatchObject {
 public:
  FieldObject(RecordsetObject* set, int32_t ordinal);
  ~FieldObject() override;

 protected:
  DISPID IdOfName(std::u16string_view name) const override {
    static const NamedId kNames[] = {{u"Value", DISPID_Field_Value}, {u"Name", DISPID_Field_Name}};
    return Lookup(kNames, 2, name);
  }
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  // A counted reference, taken in the constructor and given back in the destructor.
  RecordsetObject* set_;
  // 0-based position of the column, checked by Item before the object is made. No value is kept
  // here.
  int32_t ordinal_;
};

// ---- Fields ------------------------------------------------------------------

class FieldsObject : public DispatchObject {
 public:
  explicit FieldsObject(RecordsetObject* set);
  ~FieldsObject() override;

 protected:
  DISPID IdOfName(std::u16string_view name) const override {
    static const NamedId kNames[] = {{u"Item", DISPID_Fields_Item},
                                     {u"Count", DISPID_Fields_Count}};
    return Lookup(kNames, 2, name);
  }
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  RecordsetObject* set_;
};

// ---- Recordset ---------------------------------------------------------------

class RecordsetObject : public DispatchObject {
 public:
  explicit RecordsetObject(std::unique_ptr<Recordset> set) : set_(std::move(set)) {}

  // Valid while this object lives, which the references held by Field and Fields objects ensure.
  Recordset& set() { return *set_; }

  // Item(index): a new Field object for a name or a 0-based ordinal.
  HRESULT Item(DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo, uint32_t* argerr) {
    HRESULT hr = CheckArgs(params, 1);
    if (FAILED(hr)) return hr;
    com::Variant index;
    const VARIANT* arg = ArgumentSlot(params, 0);
    // This is how automation passes an omitted argument. The index is required, so it is reported
    // as missing rather than as a wrong type.
    if (arg->vt == VT_ERROR && V_UNION(arg, scode) == DISP_E_PARAMNOTFOUND) return DISP_E_PARAMNOTOPTIONAL;
    // A text is a name; anything numeric an ordinal.
    const VARTYPE base = arg->vt == (VT_BYREF | VT_VARIANT) && V_UNION(arg, pvarVal) != nullptr
                             ? V_UNION(arg, pvarVal)->vt & ~VT_BYREF
                             : arg->vt & ~VT_BYREF;
    // Stays -1 until a field is found; the check after the try block relies on that.
    int32_t ordinal = -1;
    try {
      // base is the type with references followed, so a script variable holding a text counts as a
      // text too. The text "0" is therefore looked up as a name and does not mean ordinal 0.
      if (base == VT_BSTR) {
        if (FAILED(hr = CoerceArgument(params, 0, VT_BSTR, index.get(), argerr))) return hr;
        const std::u16string name = com::BstrText(V_UNION(index, bstrVal));
        const quenlor::Fields fields = set_->Fields();
        const std::u16string found = fields.Item(name).Name();  // raises when missing
        // A Field object stores an ordinal, so the name has to be turned into one. Comparing with
        // the name the set itself returned, not the client's spelling, makes an exact comparison
        // enough. Of several columns with that same name the first is taken.
        for (int32_t i = 0; i < fields.Count(); ++i) {
          if (fields.Item(i).Name() == found) {
            ordinal = i;
            break;
          }
        }
      } else {
        // Refused before coercion, because the usual conversion turns Empty into 0 and an unset
        // script variable would silently pick the first field.
        if (base == VT_NULL || base == VT_EMPTY || base == VT_DISPATCH || base == VT_UNKNOWN) {
          // Position of the offending argument in the argument array; there is only one.
          if (argerr != nullptr) *argerr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        if (FAILED(hr = CoerceArgument(params, 0, VT_I4, index.get(), argerr))) return hr;
        ordinal = V_UNION(index, lVal);
        (void)set_->Fields().Item(ordinal).Name();  // raises when out of range
      }
    } catch (const quenlor::Error& e) {
      return FromError(excepinfo, e);
    }
    if (ordinal < 0) return E_UNEXPECTED;
    // The new object starts with one reference, which passes to the client through result.
    auto* field = new FieldObject(this, ordinal);
    // The client wants no result, so that reference is dropped here. The lookup has run by then,
    // so a bad index is still reported.
    if (result == nullptr) {
      field->Release();
      return S_OK;
    }
    result->vt = VT_DISPATCH;
    V_UNION(result, pdispVal) = field->iface();
    return S_OK;
  }

 protected:
  DISPID IdOfName(std::u16string_view name) const override {
    static const NamedId kNames[] = {{u"Fields", DISPID_Recordset_Fields},
                                     {u"BOF", DISPID_Recordset_BOF},
                                     {u"EOF", DISPID_Recordset_EOF},
                                     {u"RecordCount", DISPID_Recordset_RecordCount},
                                     {u"MoveFirst", DISPID_Recordset_MoveFirst},
                                     {u"MoveNext", DISPID_Recordset_MoveNext},
                                     {u"Close", DISPID_Recordset_Close}};
    return Lookup(kNames, 7, name);
  }

  // The members are read-only, so puts are refused before the dispid is looked at. Each case then
  // checks the call kind and the arguments before it touches the set, and what the set raises is
  // turned into a dispatch exception in one place.
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override {
    if (IsPut(flags)) return DISP_E_MEMBERNOTFOUND;
    HRESULT hr;
    try {
      switch (dispid) {
        case DISPID_Recordset_Fields: {
          if (!IsGet(flags) && !IsMethod(flags)) return DISP_E_MEMBERNOTFOUND;
          // rs(index) is rs.Fields.Item(index).
          if (params->cArgs > 0 || params->cNamedArgs > 0)
            return Item(params, result, excepinfo, argerr);
          (void)set_->Fields().Count();  // raises when closed
          // Each request makes a new Fields object with its own reference to this one.
          auto* fields = new FieldsObject(this);
          if (result == nullptr) {
            fields->Release();
            return S_OK;
          }
          result->vt = VT_DISPATCH;
          V_UNION(result, pdispVal) = fields->iface();
          return S_OK;
        }
        case DISPID_Recordset_BOF:
        case DISPID_Recordset_EOF:
        case DISPID_Recordset_RecordCount: {
          // Properties need the get flag and the Move and Close methods the method flag; a call
          // with both flags passes either check.
          if (!IsGet(flags)) return DISP_E_MEMBERNOTFOUND;
          if (FAILED(hr = CheckArgs(params, 0))) return hr;
          // Filled locally and copied at the end, so that result stays untouched when the set
          // raises.
          VARIANT v;
          VariantInit(&v);
          if (dispid == DISPID_Recordset_RecordCount) {
            v.vt = VT_I4;
            V_UNION(&v, lVal) = set_->RecordCount();
          } else {
            v.vt = VT_BOOL;
            const bool flag = dispid == DISPID_Recordset_BOF ? set_->IsBOF() : set_->IsEOF();
            // VARIANT_TRUE is -1, so a C++ bool cannot be stored directly.
            V_UNION(&v, boolVal) = flag ? VARIANT_TRUE : VARIANT_FALSE;
          }
          if (result != nullptr) *result = v;
          return S_OK;
        }
        case DISPID_Recordset_MoveFirst:
        case DISPID_Recordset_MoveNext:
        case DISPID_Recordset_Close:
          if (!IsMethod(flags)) return DISP_E_MEMBERNOTFOUND;
          if (FAILED(hr = CheckArgs(params, 0))) return hr;
          // None of the three gives a value, so result is left alone. Close ends the set but not
          // this object: Field and Fields objects still held by the client keep a valid pointer
          // and get an error from the closed set.
          if (dispid == DISPID_Recordset_MoveFirst)
            set_->MoveFirst();
          else if (dispid == DISPID_Recordset_MoveNext)
            set_->MoveNext();
          else
            set_->Close();
          return S_OK;
        default:
          return DISP_E_MEMBERNOTFOUND;
      }
    } catch (const quenlor::Error& e) {
      return FromError(excepinfo, e);
    }
  }

 private:
  // Sole owner of the rows; they go when the last reference to this object does.
  std::unique_ptr<Recordset> set_;
};

FieldObject::FieldObject(RecordsetObject* set, int32_t ordinal) : set_(set), ordinal_(ordinal) {
  // There is no reference cycle, since the Recordset object keeps no pointer to the Field and
  // Fields objects it hands out.
  set_->AddRef();
}
// This may be the last reference, in which case the Recordset object and its rows go with it.
FieldObject::~FieldObject() { set_->Release(); }

HRESULT FieldObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* excepinfo, uint32_t*) {
  if (IsPut(flags) || !(IsGet(flags) || IsMethod(flags))) return DISP_E_MEMBERNOTFOUND;
  if (dispid != DISPID_Field_Value && dispid != DISPID_Field_Name) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = CheckArgs(params, 0);
  if (FAILED(hr)) return hr;
  try {
    // Looked up anew on each call, so a Field that the client kept shows the new row's value after
    // MoveNext.
    const quenlor::Field field = set_->set().Fields().Item(ordinal_);
    if (dispid == DISPID_Field_Name) {
      if (result == nullptr) return S_OK;
      result->vt = VT_BSTR;
      V_UNION(result, bstrVal) = com::AllocBstr(field.Name());
      return V_UNION(result, bstrVal) == nullptr ? (result->vt = VT_EMPTY, E_OUTOFMEMORY) : S_OK;
    }
    // Read before result is tested, so that a missing current record is reported even to a client
    // that discards the value.
    const quenlor::Value& value = field.Value();
    if (result == nullptr) return S_OK;
    return ToVariant(value, result);
  } catch (const quenlor::Error& e) {
    return FromError(excepinfo, e);
  }
}

FieldsObject::FieldsObject(RecordsetObject* set) : set_(set) { set_->AddRef(); }
FieldsObject::~FieldsObject() { set_->Release(); }

HRESULT FieldsObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepinfo, uint32_t* argerr) {
  if (IsPut(flags) || !(IsGet(flags) || IsMethod(flags))) return DISP_E_MEMBERNOTFOUND;
  // Passed on before any argument check, because Item does its own and also catches the errors of
  // the set.
  if (dispid == DISPID_Fields_Item) return set_->Item(params, result, excepinfo, argerr);
  if (dispid != DISPID_Fields_Count) return DISP_E_MEMBERNOTFOUND;
  // Count is a plain property; unlike Item it refuses a call that carries only the method flag.
  if (!IsGet(flags)) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = CheckArgs(params, 0);
  if (FAILED(hr)) return hr;
  try {
    // Asked for even without a result, so that a closed set still raises.
    const int32_t count = set_->set().Fields().Count();
    if (result != nullptr) {
      result->vt = VT_I4;
      V_UNION(result, lVal) = count;
    }
    return S_OK;
  } catch (const quenlor::Error& e) {
    return FromError(excepinfo, e);
  }
}

}  // namespace

// Takes over the set. On success the caller owns the one reference in *out; when memory runs out
// *out stays null and the set is freed, as its pointer was passed by value. The exception is
// turned into a result code here.
HRESULT NewRecordsetObject(std::unique_ptr<Recordset> set, IDispatch** out) {
  *out = nullptr;
  try {
    *out = (new RecordsetObject(std::move(set)))->iface();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace quenlor::com_server
