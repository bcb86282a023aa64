// Type libraries: the description of a component's library, classes and
// interfaces, kept in the component file as text and offered to clients
// through IQuenlorTypeLib and IQuenlorTypeInfo.
//
// The text form has one item per line ('#' starts a comment line):
//   library <name> <major>.<minor> <{libid}> <description...>
//   interface <name> <{iid}> [dual] [hidden] [nonextensible] [oleautomation]
//   func <name> <dispid> method|propget <result type> [<param>:<type>]...
//   coclass <name> <{clsid}> [creatable]
//   implements <interface name>          (the first one is the default)
// Types are VARENUM names without the VT_ prefix, joined with '|' for the
// BYREF and ARRAY flags (BYREF|ARRAY|I2). A parsed library is immutable and
// shared by the objects that describe it; objects are thread-safe.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/com/com_util.h"
#include "platform/com/elf_section.h"
#include "platform/coding/coding.h"
#include "platform/com/typelib_words.h"
#include "quenlor/com_runtime.h"

namespace quenlor::com {
namespace {

// Turns type library text into a LibModel and serves it through reference-counted objects.
// ParseTypeLibText reads line by line: a library line fills the LibModel, a type line appends a
// TypeModel, and member lines attach to the type appended last, so line order matters. The
// finished model becomes const and is held by shared_ptr in a TypeLibObject, which creates a
// TypeInfoObject per request that shares the same model. The C entry points at the end take the
// text from memory or from an ELF section and turn exceptions into HRESULTs.
struct ParamModel {
  std::u16string name;
  VARTYPE vt = VT_EMPTY;
};
// Also stands for an implements line of a coclass; then only the name is set and the other fields
// keep their defaults.
struct MemberModel {
  std::u16string name;
  DISPID dispid = 0;
  uint32_t invkind = 0;
  VARTYPE result = VT_EMPTY;
  std::vector<ParamModel> params;
};
// The kind decides what `members` means: functions for an interface, names of implemented
// interfaces for a coclass.
struct TypeModel {
  std::u16string name;
  GUID guid{};
  int32_t kind = QUENLOR_TKIND_INTERFACE;
  uint32_t flags = 0;
  std::vector<MemberModel> members;
};
// `types` keeps the order of the text, and positions in it are the indices that clients pass to
// TlGetTypeInfo.
struct LibModel {
  std::u16string name;
  GUID guid{};
  uint16_t major = 0, minor = 0;
  std::u16string doc;
  std::vector<TypeModel> types;
};

// Combines the words by OR, so their order does not matter: with the usual VARENUM values
// BYREF|ARRAY|I2 is 0x4000 | 0x2000 | 2 = 0x6002. An unknown word or an empty text fails.
bool ParseVarType(const std::string& text, VARTYPE* vt) {
  VARTYPE out = 0;
  std::stringstream parts(text);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, '|')) {
    const TypeLibWord* word = FindWord(kVarTypeWords, part);
    if (word == nullptr) return false;
    out = static_cast<VARTYPE>(out | word->bits);
    any = true;
  }
  *vt = out;
  return any;
}

// One line of each kind, its first word already read from `words`; false
// for a malformed line.
bool ParseLibraryLine(std::istream& words, LibModel& lib) {
  std::string name, version, guid;
  if (!(words >> name >> version >> guid)) return false;
  unsigned major = 0, minor = 0;
  // Both numbers are required: "1.2" is read as 1 and 2, while "1" alone is refused.
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2) return false;
  if (FAILED(QuenlorGUIDFromString(guid.c_str(), &lib.guid))) return false;
  std::string doc;
  // The description comes last and takes the rest of the line, so it may contain spaces; it may
  // also be missing.
  std::getline(words >> std::ws, doc);
  lib.name = Utf8ToUtf16(name);
  lib.major = static_cast<uint16_t>(major);
  lib.minor = static_cast<uint16_t>(minor);
  lib.doc = Utf8ToUtf16(doc);
  return true;
}

// The new type becomes lib.types.back(), where the func or implements lines that follow put their
// members. It is appended only once the whole line has proved valid.
bool ParseTypeLine(std::istream& words, int32_t kind, LibModel& lib) {
  TypeModel t;
  std::string name, guid, flag;
  if (!(words >> name >> guid)) return false;
  if (FAILED(QuenlorGUIDFromString(guid.c_str(), &t.guid))) return false;
  t.name = Utf8ToUtf16(name);
  t.kind = kind;
  while (words >> flag) {
    const TypeLibWord* word = FindWord(kTypeFlagWords, flag);
    // An unknown flag makes the line malformed rather than being skipped.
    if (word == nullptr) return false;
    t.flags |= word->bits;
  }
  lib.types.push_back(std::move(t));
  return true;
}

// For example, "func Add 0x10 method I4 a:I4 b:I4" adds a member with identifier 16, result I4 and
// two parameters to the interface above it. Without an interface as the latest type the line is
// refused.
bool ParseFuncLine(std::istream& words, LibModel& lib) {
  if (lib.types.empty() || lib.types.back().kind != QUENLOR_TKIND_INTERFACE) return false;
  MemberModel m;
  std::string name, id, invkind, result, param;
  if (!(words >> name >> id >> invkind >> result)) return false;
  m.name = Utf8ToUtf16(name);
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. A negative identifier such
  // as -4 wraps in stoul and narrows back to -4.
  m.dispid = static_cast<DISPID>(std::stoul(id, nullptr, 0));
  if (invkind == "method")
    m.invkind = QUENLOR_INVOKE_FUNC;
  else if (invkind == "propget")
    m.invkind = QUENLOR_INVOKE_PROPERTYGET;
  else
    return false;
  if (!ParseVarType(result, &m.result)) return false;
  while (words >> param) {
    // Words are split at white space, so a parameter cannot have spaces around its colon.
    const size_t colon = param.find(':');
    if (colon == std::string::npos) return false;
    ParamModel p;
    p.name = Utf8ToUtf16(param.substr(0, colon));
    if (!ParseVarType(param.substr(colon + 1), &p.vt)) return false;
    m.params.push_back(std::move(p));
  }
  lib.types.back().members.push_back(std::move(m));
  return true;
}

// The interface is recorded by name only and is not looked up, so it need not be described in the
// same text. Order is kept because the first entry is the default.
bool ParseImplementsLine(std::istream& words, LibModel& lib) {
  if (lib.types.empty() || lib.types.back().kind != QUENLOR_TKIND_COCLASS) return false;
  std::string name;
  if (!(words >> name)) return false;
  MemberModel m;
  m.name = Utf8ToUtf16(name);
  lib.types.back().members.push_back(std::move(m));
  return true;
}

// The library described by the text form, or null when it is malformed or
// has no library line. (std::stoul may throw for a bad dispatch identifier.)
std::shared_ptr<const LibModel> ParseTypeLibText(const std::string& text) {
  auto lib = std::make_shared<LibModel>();
  bool have_library = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Word reads skip a carriage return as white space, but the library description would keep it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::stringstream words(line);
    std::string kind;
    // The first word is read before the test for '#', so indented comments and lines of blanks are
    // skipped too.
    if (!(words >> kind) || kind[0] == '#') continue;
    bool ok = false;
    if (kind == "library") {
      // The library line may stand anywhere in the text, since type lines do not depend on it; a
      // later one replaces the values of an earlier one.
      ok = have_library = ParseLibraryLine(words, *lib);
    } else if (kind == "interface") {
      ok = ParseTypeLine(words, QUENLOR_TKIND_INTERFACE, *lib);
    } else if (kind == "coclass") {
      ok = ParseTypeLine(words, QUENLOR_TKIND_COCLASS, *lib);
    } else if (kind == "func") {
      ok = ParseFuncLine(words, *lib);
    } else if (kind == "implements") {
      ok = ParseImplementsLine(words, *lib);
    }
    // An unrecognized first word leaves `ok` false, so one bad line rejects the whole text and no
    // partial model gets out.
    if (!ok) return nullptr;
  }
  if (!have_library) return nullptr;
  return lib;
}

// A null `out` means that the caller does not want the text and counts as success, so methods
// whose only result is the text check for null themselves. The caller frees the returned string.
HRESULT OutText(std::u16string_view text, BSTR* out) {
  if (out == nullptr) return S_OK;
  *out = AllocBstr(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// ---- IQuenlorTypeInfo --------------------------------------------------------

class TypeInfoObject : public Object<IQuenlorTypeInfo> {
 public:
  // The index is not checked here or in type(); whoever creates the object must have checked it
  // against the model's types.
  TypeInfoObject(std::shared_ptr<const LibModel> model, size_t at);

  const TypeModel& type() const { return lib->types[index]; }

  // Shared ownership keeps the model alive after the type library object that created this one is
  // released.
  std::shared_ptr<const LibModel> lib;
  size_t index;

 private:
  bool Answers(const IID& iid) const override { return IsEqualGUID(&iid, &IID_IQuenlorTypeInfo); }
};

// The cast also adjusts the address: Object has virtual methods, so its C struct base need not
// start where the object does. A reinterpret_cast would not do that.
TypeInfoObject* Self(IQuenlorTypeInfo* p) { return static_cast<TypeInfoObject*>(p); }

HRESULT TiGetName(IQuenlorTypeInfo* This, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  return OutText(Self(This)->type().name, name);
}
HRESULT TiGetGuid(IQuenlorTypeInfo* This, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  *guid = Self(This)->type().guid;
  return S_OK;
}
HRESULT TiGetTypeAttr(IQuenlorTypeInfo* This, int32_t* kind, uint32_t* flags) {
  // Either result may be left out, but asking for neither is an error.
  if (kind == nullptr && flags == nullptr) return E_POINTER;
  if (kind != nullptr) *kind = Self(This)->type().kind;
  if (flags != nullptr) *flags = Self(This)->type().flags;
  return S_OK;
}
HRESULT TiGetMemberCount(IQuenlorTypeInfo* This, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<uint32_t>(Self(This)->type().members.size());
  return S_OK;
}
// Each out parameter may be null. The index counts from 0 and is checked before anything is
// written; if the name cannot be allocated, the other results are already set.
HRESULT TiGetMember(IQuenlorTypeInfo* This, uint32_t index, BSTR* name, DISPID* dispid,
                    uint32_t* invkind, VARTYPE* result_type, uint32_t* param_count) {
  const auto& members = Self(This)->type().members;
  if (index >= members.size()) return DISP_E_BADINDEX;
  const MemberModel& m = members[index];
  if (dispid != nullptr) *dispid = m.dispid;
  if (invkind != nullptr) *invkind = m.invkind;
  if (result_type != nullptr) *result_type = m.result;
  if (param_count != nullptr) *param_count = static_cast<uint32_t>(m.params.size());
  return OutText(m.name, name);
}
HRESULT TiGetParam(IQuenlorTypeInfo* This, uint32_t index, uint32_t param, BSTR* name,
                   VARTYPE* type) {
  const auto& members = Self(This)->type().members;
  // The member index has to be tested first, because the second test uses it to reach the
  // parameters.
  if (index >= members.size() || param >= members[index].params.size()) return DISP_E_BADINDEX;
  const ParamModel& p = members[index].params[param];
  if (type != nullptr) *type = p.vt;
  return OutText(p.name, name);
}
// Returns the first match, ignoring ASCII case, as an index for TiGetMember. On a coclass it
// searches the names of the implemented interfaces. `*index` is untouched when nothing matches.
HRESULT TiFindMember(IQuenlorTypeInfo* This, const OLECHAR* name, uint32_t* index) {
  if (name == nullptr || index == nullptr) return E_POINTER;
  const auto& members = Self(This)->type().members;
  for (size_t i = 0; i < members.size(); ++i) {
    if (platform::EqualIgnoringAsciiCase(members[i].name, name)) {
      *index = static_cast<uint32_t>(i);
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

using TypeInfoBase = Object<IQuenlorTypeInfo>;
// The entries must follow the member order of IQuenlorTypeInfoVtbl, with the three IUnknown slots
// first. One constant table serves all the objects.
const IQuenlorTypeInfoVtbl kTypeInfoVtbl = {
    TypeInfoBase::QueryInterfaceSlot, TypeInfoBase::AddRefSlot, TypeInfoBase::ReleaseSlot,
    TiGetName,                        TiGetGuid,                TiGetTypeAttr,
    TiGetMemberCount,                 TiGetMember,              TiGetParam,
    TiFindMember};

TypeInfoObject::TypeInfoObject(std::shared_ptr<const LibModel> model, size_t at)
    : lib(std::move(model)), index(at) {
  // The base class does not set the table pointer, and every call through the interface, Release
  // included, goes through it.
  lpVtbl = &kTypeInfoVtbl;
}

// ---- IQuenlorTypeLib ---------------------------------------------------------

class TypeLibObject : public Object<IQuenlorTypeLib> {
 public:
  explicit TypeLibObject(std::shared_ptr<const LibModel> model);

  // Handed on to each TypeInfoObject, which then shares the model instead of copying it.
  std::shared_ptr<const LibModel> lib;

 private:
  bool Answers(const IID& iid) const override { return IsEqualGUID(&iid, &IID_IQuenlorTypeLib); }
};

TypeLibObject* Self(IQuenlorTypeLib* p) { return static_cast<TypeLibObject*>(p); }

// Every result is optional, the name included, because OutText accepts a null target.
HRESULT TlGetLibAttr(IQuenlorTypeLib* This, BSTR* name, GUID* libid, uint16_t* major,
                     uint16_t* minor) {
  const LibModel& lib = *Self(This)->lib;
  if (libid != nullptr) *libid = lib.guid;
  if (major != nullptr) *major = lib.major;
  if (minor != nullptr) *minor = lib.minor;
  return OutText(lib.name, name);
}
HRESULT TlGetDocString(IQuenlorTypeLib* This, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  return OutText(Self(This)->lib->doc, text);
}
HRESULT TlGetTypeInfoCount(IQuenlorTypeLib* This, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<uint32_t>(Self(This)->lib->types.size());
  return S_OK;
}
// The index must already be in range. The new object's initial reference goes to the caller, so
// there is no AddRef; nothrow new is used because the table methods calling this have no handler
// for exceptions.
HRESULT MakeTypeInfo(const std::shared_ptr<const LibModel>& lib, size_t index,
                     IQuenlorTypeInfo** info) {
  auto* obj = new (std::nothrow) TypeInfoObject(lib, index);
  if (obj == nullptr) return E_OUTOFMEMORY;
  *info = obj->iface();
  return S_OK;
}
HRESULT TlGetTypeInfo(IQuenlorTypeLib* This, uint32_t index, IQuenlorTypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // With three types, 0 to 2 are valid. `*info` is already null here, so a failed call leaves no
  // stale pointer.
  if (index >= Self(This)->lib->types.size()) return DISP_E_BADINDEX;
  return MakeTypeInfo(Self(This)->lib, index, info);
}
// Searches interfaces and coclasses alike and returns the first with this identifier.
HRESULT TlGetTypeInfoOfGuid(IQuenlorTypeLib* This, const GUID* guid, IQuenlorTypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  const auto& types = Self(This)->lib->types;
  for (size_t i = 0; i < types.size(); ++i) {
    if (IsEqualGUID(&types[i].guid, guid)) return MakeTypeInfo(Self(This)->lib, i, info);
  }
  return E_INVALIDARG;
}

using TypeLibBase = Object<IQuenlorTypeLib>;
// As with kTypeInfoVtbl, the order must match the C struct.
const IQuenlorTypeLibVtbl kTypeLibVtbl = {
    TypeLibBase::QueryInterfaceSlot, TypeLibBase::AddRefSlot, TypeLibBase::ReleaseSlot,
    TlGetLibAttr,                    TlGetDocString,          TlGetTypeInfoCount,
    TlGetTypeInfo,                   TlGetTypeInfoOfGuid};

TypeLibObject::TypeLibObject(std::shared_ptr<const LibModel> model) : lib(std::move(model)) {
  lpVtbl = &kTypeLibVtbl;
}

}  // namespace
}  // namespace quenlor::com

extern "C" {

HRESULT QuenlorCreateTypeLibFromText(const char* text, size_t length, IQuenlorTypeLib** lib) {
  using namespace quenlor::com;
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  if (text == nullptr) return E_INVALIDARG;
  // Exceptions must not cross the C boundary. Besides running out of memory, std::stoul throws for
  // an identifier that is not a number or is too large, which ends as E_INVALIDARG.
  try {
    // The embedded form may carry trailing NULs.
    std::string body(text, length);
    // Cuts at the first NUL, so whatever follows it is dropped as well.
    body.erase(std::find(body.begin(), body.end(), '\0'), body.end());
    std::shared_ptr<const LibModel> model = ParseTypeLibText(body);
    if (model == nullptr) return E_INVALIDARG;
    *lib = (new TypeLibObject(std::move(model)))->iface();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_INVALIDARG;
  }
}

HRESULT QuenlorLoadTypeLib(const char* library_path, IQuenlorTypeLib** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  if (library_path == nullptr) return E_INVALIDARG;
  try {
    const auto bytes = quenlor::com::ReadElfSection(library_path, ".quenlor_typelib");
    if (!bytes) {
      // Tells the two failures apart: a file that opens but yields no such section is
      // E_INVALIDARG, one that cannot be opened is E_FAIL.
      std::ifstream probe(library_path, std::ios::binary);
      return probe ? E_INVALIDARG : E_FAIL;
    }
    // An empty section also ends as E_INVALIDARG, because its text has no library line. The bytes
    // are copied during the call, so `bytes` may go away afterwards.
    return QuenlorCreateTypeLibFromText(bytes->data(), bytes->size(), lib);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // extern "C"
