// The result set that GetUsers hands to a client, as late-bound objects,
// each described by its member table (member_table.h):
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

#include "dll/Quenlor/com/member_table.h"
#include "dll/Quenlor/com/server.h"
#include "platform/coding/coding.h"
#include "platform/com/com_util.h"

namespace quenlor::com_server {
namespace {

constexpr char16_t kSource[] = u"Quenlor.Recordset";

HRESULT FromError(EXCEPINFO* excepinfo, const quenlor::Error& e) {
  return RaiseException(excepinfo, kSource, e.code(), com::Utf8ToUtf16(e.description()));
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
    case quenlor::Value::Type::kBlob: {
      // Bytes as an array of 16-bit integers, one per byte.
      const auto& bytes = value.blob();
      SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
      if (a == nullptr) return E_OUTOFMEMORY;
      for (size_t i = 0; i < bytes.size(); ++i) static_cast<int16_t*>(a->pvData)[i] = bytes[i];
      out->vt = VT_ARRAY | VT_I2;
      V_UNION(out, parray) = a;
      return S_OK;
    }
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

class RecordsetObject;

// ---- Field -------------------------------------------------------------------

class FieldObject : public DispatchObject {
 public:
  FieldObject(RecordsetObject* set, int32_t ordinal);
  ~FieldObject() override;

  HRESULT Value(Invocation& call);
  HRESULT Name(Invocation& call);

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  quenlor::Field Current() const;

  RecordsetObject* set_;
  int32_t ordinal_;
};

const Member<FieldObject> kFieldMembers[] = {
    {u"Value", DISPID_Field_Value, kMethodOrGet, 0, 0, &FieldObject::Value},
    {u"Name", DISPID_Field_Name, kMethodOrGet, 0, 0, &FieldObject::Name},
};

// ---- Fields ------------------------------------------------------------------

class FieldsObject : public DispatchObject {
 public:
  explicit FieldsObject(RecordsetObject* set);
  ~FieldsObject() override;

  HRESULT Item(Invocation& call);
  HRESULT Count(Invocation& call);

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
};

// ---- Recordset ---------------------------------------------------------------

class RecordsetObject : public DispatchObject {
 public:
  explicit RecordsetObject(std::unique_ptr<Recordset> set) : set_(std::move(set)) {}

  Recordset& set() { return *set_; }

  // Item(index): a new Field object for a name or a 0-based ordinal.
  HRESULT Item(Invocation& call);

  HRESULT Fields(Invocation& call);
  HRESULT BOF(Invocation& call) {
    return Guarded(call, [&] { return PutBool(call, set_->IsBOF()); });
  }
  HRESULT EOF_(Invocation& call) {
    return Guarded(call, [&] { return PutBool(call, set_->IsEOF()); });
  }
  HRESULT RecordCount(Invocation& call) {
    return Guarded(call, [&] { return PutI4(call, set_->RecordCount()); });
  }
  HRESULT MoveFirst(Invocation& call) {
    return Guarded(call, [&] { return set_->MoveFirst(), S_OK; });
  }
  HRESULT MoveNext(Invocation& call) {
    return Guarded(call, [&] { return set_->MoveNext(), S_OK; });
  }
  HRESULT Close(Invocation& call) {
    return Guarded(call, [&] { return set_->Close(), S_OK; });
  }

 protected:
  DISPID IdOfName(std::u16string_view name) const override;
  HRESULT Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepinfo, uint32_t* argerr) override;

 private:
  std::unique_ptr<Recordset> set_;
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
};

// ---- The members -----------------------------------------------------------------

HRESULT RecordsetObject::Item(Invocation& call) {
  const VARIANT* arg = call.Arg(0);
  // A text is a name; anything numeric an ordinal.
  const VARTYPE base = arg->vt == (VT_BYREF | VT_VARIANT) && V_UNION(arg, pvarVal) != nullptr
                           ? V_UNION(arg, pvarVal)->vt & ~VT_BYREF
                           : arg->vt & ~VT_BYREF;
  com::Variant index;
  int32_t ordinal = -1;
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
  if (ordinal < 0) return E_UNEXPECTED;
  return HandOut(new FieldObject(this, ordinal), call);
}

HRESULT RecordsetObject::Fields(Invocation& call) {
  if (call.Count() > 0) return Item(call);
  return Guarded(call, [&] {
    (void)set_->Fields().Count();  // raises when closed
    return HandOut(new FieldsObject(this), call);
  });
}

DISPID RecordsetObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kRecordsetMembers, name);
}

HRESULT RecordsetObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kRecordsetMembers, *this, dispid, call);
}

FieldsObject::FieldsObject(RecordsetObject* set) : set_(set) { set_->AddRef(); }
FieldsObject::~FieldsObject() { set_->Release(); }

HRESULT FieldsObject::Item(Invocation& call) { return set_->Item(call); }

HRESULT FieldsObject::Count(Invocation& call) {
  return Guarded(call, [&] { return PutI4(call, set_->set().Fields().Count()); });
}

DISPID FieldsObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kFieldsMembers, name);
}

HRESULT FieldsObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kFieldsMembers, *this, dispid, call);
}

FieldObject::FieldObject(RecordsetObject* set, int32_t ordinal) : set_(set), ordinal_(ordinal) {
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
    return call.result == nullptr ? S_OK : ToVariant(value, call.result);
  });
}

DISPID FieldObject::IdOfName(std::u16string_view name) const {
  return IdOfMember(kFieldMembers, name);
}

HRESULT FieldObject::Call(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* excepinfo, uint32_t* argerr) {
  Invocation call{flags, params, result, excepinfo, argerr};
  return RunMember(kFieldMembers, *this, dispid, call);
}

}  // namespace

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
