// The narrow registry calls over hive files.
//
// Opening a key takes a snapshot of that key's values. The snapshot comes
// from a scan of the hive file for the key's own sections (lines starting
// with "["), decoding only the values under them, so opening one key of a
// large hive does not build the whole tree. Snapshots are cached per file
// stamp (device, inode, size, times): a replaced or rewritten file has a new
// stamp and is scanned again.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/registry/reg_internal.h"
#include "platform/registry/registry.h"
#include "platform/settings/file_stamp.h"
#include "platform/settings/settings.h"

namespace quenlor::platform {

// The values of one key as they were when it was opened (a node without sub
// keys, for its index of value names).
struct KeySnapshot {
  RegKeyNode key;
};

struct RegKey {
  bool predefined = false;
  HKEY named_root = nullptr;  // the root the key was opened under
  std::u16string path;        // in the hive file, prefix included
  std::shared_ptr<const KeySnapshot> snapshot;
  std::string code_page;
};

namespace {

struct RootInfo {
  uint32_t id;
  const char* name;
  const char* short_name;
};

constexpr RootInfo kRoots[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT", "HKCR"},
    {0x80000001u, "HKEY_CURRENT_USER", "HKCU"},
    {0x80000002u, "HKEY_LOCAL_MACHINE", "HKLM"},
    {0x80000003u, "HKEY_USERS", "HKU"},
    {0x80000005u, "HKEY_CURRENT_CONFIG", "HKCC"},
};
constexpr size_t kRootCount = sizeof kRoots / sizeof kRoots[0];

RegKey* PredefinedKeys() {
  static RegKey keys[kRootCount];
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < kRootCount; ++i) {
      keys[i].predefined = true;
      keys[i].named_root = &keys[i];
    }
  });
  return keys;
}

int RootIndex(HKEY key) {
  RegKey* keys = PredefinedKeys();
  for (size_t i = 0; i < kRootCount; ++i) {
    if (key == &keys[i]) return static_cast<int>(i);
  }
  return -1;
}

// ---- open handles --------------------------------------------------------------

struct Handles {
  std::mutex mutex;
  std::unordered_set<RegKey*> live;
};

Handles& OpenHandles() {
  static Handles* handles = new Handles;  // never destroyed: handles may outlive exit
  return *handles;
}

// The key behind a handle, or nullptr for a handle that is not open.
RegKey* Resolve(HKEY key) {
  if (key == nullptr) return nullptr;
  if (RootIndex(key) >= 0) return key;
  Handles& handles = OpenHandles();
  std::lock_guard<std::mutex> lock(handles.mutex);
  return handles.live.count(key) != 0 ? key : nullptr;
}

// ---- snapshots -------------------------------------------------------------------

constexpr size_t kMaxCachedFiles = 16;
constexpr size_t kMaxCachedKeysPerFile = 256;

struct CachedFile {
  FileStamp stamp;
  // Folded key path -> snapshot (null: the key does not exist).
  std::unordered_map<std::u16string, std::shared_ptr<const KeySnapshot>> keys;
};

struct SnapshotCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedFile> files;
};

SnapshotCache& Snapshots() {
  static SnapshotCache* cache = new SnapshotCache;  // never destroyed
  return *cache;
}

bool StartsWithPath(std::u16string_view path, std::u16string_view ancestor) {
  if (ancestor.empty()) return true;
  return path.size() > ancestor.size() && path[ancestor.size()] == u'\\' &&
         path.substr(0, ancestor.size()) == ancestor;
}

void ApplyValue(KeySnapshot& snapshot, reg::ValueLine&& line) {
  if (line.remove) {
    snapshot.key.RemoveValue(line.value.name);
  } else {
    snapshot.key.SetValue(std::move(line.value));
  }
}

// Finds one key in the text of a hive file. Follows the full parser's
// meaning (later sections add to earlier ones, "[-KEY]" removes a key and
// everything below it, a key exists when any section names it or a key
// below it) without building the tree. A damaged line outside the key's
// own sections does not stop the read.
std::shared_ptr<const KeySnapshot> ScanForKey(std::string_view bytes, HKEY file_root,
                                              const std::u16string& folded_target) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  reg::LogicalLines<char> lines(bytes);
  std::string_view line;
  if (!lines.NextRaw(line) || line != "REGEDIT4") {
    // Not the usual hive file form: read it whole.
    Hive hive;
    try {
      reg::ApplyHiveFileText(std::string(bytes), file_root, hive);
    } catch (const RegFormatError&) {
      return nullptr;
    }
    const RegKeyNode* node = hive.FindKey(folded_target);
    if (node == nullptr) return nullptr;
    auto snapshot = std::make_shared<KeySnapshot>();
    for (const RegValue& value : node->values()) snapshot->key.SetValue(value);
    return snapshot;
  }

  auto snapshot = std::make_shared<KeySnapshot>();
  bool exists = folded_target.empty();
  bool in_target = false;
  reg::LineKind kind;
  size_t line_number;
  while (lines.Next(kind, line, line_number)) {
    if (kind == reg::LineKind::kHeader) {
      in_target = false;
      reg::Header header;
      try {
        header = reg::ParseHeader(Utf8ToUtf16(line));
      } catch (const RegFormatError&) {
        continue;
      }
      if (reg::FileRoot(header.root) != file_root) continue;
      std::u16string path = reg::Folded(reg::JoinPath(HivePrefix(header.root), header.path));
      if (header.remove) {
        if (!header.path.empty() &&
            (path == folded_target || StartsWithPath(folded_target, path))) {
          exists = folded_target.empty();
          snapshot = std::make_shared<KeySnapshot>();
        }
      } else if (path == folded_target) {
        exists = true;
        in_target = true;
      } else if (StartsWithPath(path, folded_target)) {
        exists = true;
      }
    } else if (kind == reg::LineKind::kValue && in_target) {
      try {
        ApplyValue(*snapshot, reg::ParseValueLine(Utf8ToUtf16(line), 4, "UTF-8"));
      } catch (const RegFormatError&) {
      }
    }
  }
  if (!exists) return nullptr;
  return snapshot;
}

enum class ReadResult { kFound, kMissing, kDenied };

// The snapshot of a key in a hive file. A missing file holds only its root.
ReadResult ReadKey(const std::string& file, HKEY file_root, const std::u16string& path,
                   std::shared_ptr<const KeySnapshot>& out) {
  std::u16string folded = reg::Folded(path);
  fs::OpenFile opened;
  const fs::Status status = OpenHiveFile(file, opened);
  if (status.code() == fs::Code::kNotFound) {
    if (!folded.empty()) return ReadResult::kMissing;
    out = std::make_shared<KeySnapshot>();
    return ReadResult::kFound;
  }
  // A hive that is refused (untrusted, not a file, unreadable) holds no key.
  if (!status.ok()) return ReadResult::kDenied;
  FileStamp stamp = FileStamp::FromStat(opened.st);
  SnapshotCache& cache = Snapshots();
  if (stamp.error == 0) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto file_it = cache.files.find(file);
    if (file_it != cache.files.end() && file_it->second.stamp == stamp) {
      auto key_it = file_it->second.keys.find(folded);
      if (key_it != file_it->second.keys.end()) {
        out = key_it->second;
        return out ? ReadResult::kFound : ReadResult::kMissing;
      }
    }
  }

  std::string bytes;
  if (!reg::ReadHiveFile(opened, file, bytes).ok()) return ReadResult::kDenied;
  out = ScanForKey(bytes, file_root, folded);

  if (stamp.error == 0 && stamp.Trustworthy()) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto file_it = cache.files.find(file);
    if (file_it == cache.files.end() || !(file_it->second.stamp == stamp)) {
      if (file_it == cache.files.end() && cache.files.size() >= kMaxCachedFiles) {
        cache.files.clear();
      }
      CachedFile& entry = cache.files[file];
      entry.stamp = stamp;
      entry.keys.clear();
      file_it = cache.files.find(file);
    }
    if (file_it->second.keys.size() >= kMaxCachedKeysPerFile) file_it->second.keys.clear();
    file_it->second.keys[folded] = out;
  }
  return out ? ReadResult::kFound : ReadResult::kMissing;
}

std::string HiveFileIn(const Settings& settings, HKEY root) {
  return settings.registry_directory + "/" + RootName(reg::FileRoot(root)) + ".reg";
}

// A sub key given to the open call: "\"-separated names, one trailing "\"
// allowed. False when it cannot name a key.
bool ValidSubKey(std::u16string& sub) {
  if (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  if (sub.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = sub.find(u'\\', start);
    if (end == std::u16string::npos) end = sub.size();
    if (end == start || end - start > reg::kMaxKeyNameLength) return false;
    if (end == sub.size()) return true;
    start = end + 1;
  }
}

// Copies a value out the way the narrow query call does.
LONG CopyOut(const RegValue& value, const std::string& code_page, DWORD* type, BYTE* data,
             DWORD* cbData) {
  std::string converted;
  const uint8_t* bytes = value.data.data();
  size_t size = value.data.size();
  bool add_nul = false;
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) {
    std::u16string units = reg::UnitsFromBytes(value.data);
    converted = ToCodePage(units, code_page);
    bytes = reinterpret_cast<const uint8_t*>(converted.data());
    size = converted.size();
    add_nul = units.empty() || units.back() != u'\0';
  }
  if (size > 0xFFFFFFFFu) return ERROR_MORE_DATA;
  if (type != nullptr) *type = value.type;
  if (cbData == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *cbData = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  }
  if (*cbData < size) {
    *cbData = static_cast<DWORD>(size);
    return ERROR_MORE_DATA;
  }
  if (size > 0) std::memcpy(data, bytes, size);
  // Text stored without its terminator gets one when there is room; it is
  // not counted.
  if (add_nul && *cbData > size) data[size] = 0;
  *cbData = static_cast<DWORD>(size);
  return ERROR_SUCCESS;
}

}  // namespace

HKEY RootKey(uint32_t id) {
  for (size_t i = 0; i < kRootCount; ++i) {
    if (kRoots[i].id == id) return &PredefinedKeys()[i];
  }
  return nullptr;
}

const char* RootName(HKEY root) {
  int index = RootIndex(root);
  return index < 0 ? nullptr : kRoots[index].name;
}

HKEY RootFromName(std::string_view name) {
  for (size_t i = 0; i < kRootCount; ++i) {
    if (EqualIgnoringAsciiCase(name, kRoots[i].name) ||
        EqualIgnoringAsciiCase(name, kRoots[i].short_name)) {
      return &PredefinedKeys()[i];
    }
  }
  return nullptr;
}

std::u16string HivePrefix(HKEY root) {
  return root == HKEY_CLASSES_ROOT ? u"Software\\Classes" : u"";
}

std::string HiveFilePath(HKEY root) {
  if (RootIndex(root) < 0) return std::string();
  return HiveFileIn(LoadSettings(), root);
}

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, REGSAM samDesired, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  try {
    return RegOpenKeyExA(LoadSettings(), root, subKey, options, samDesired, result);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

LONG RegOpenKeyExA(const Settings& settings, HKEY root, const char* subKey, DWORD /*options*/,
                   REGSAM samDesired, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  try {
    RegKey* base = Resolve(root);
    if (base == nullptr) return ERROR_INVALID_HANDLE;
    // The narrow calls only read: asking to change anything is refused.
    constexpr REGSAM kChangeRights = 0x0002 | 0x0004 | 0x0020 | 0x00010000 | 0x00040000 |
                                     0x00080000;
    if ((samDesired & kChangeRights) != 0) return ERROR_ACCESS_DENIED;

    if (!settings.lookup_refused.empty()) return ERROR_ACCESS_DENIED;
    std::u16string sub = FromCodePage(subKey == nullptr ? "" : subKey, settings.code_page);
    if (!ValidSubKey(sub)) return ERROR_FILE_NOT_FOUND;
    HKEY named_root = base->named_root;
    std::u16string path = base->predefined ? reg::JoinPath(HivePrefix(named_root), sub)
                                           : reg::JoinPath(base->path, sub);
    std::shared_ptr<const KeySnapshot> snapshot;
    ReadResult read =
        ReadKey(HiveFileIn(settings, named_root), reg::FileRoot(named_root), path, snapshot);
    if (read == ReadResult::kDenied) return ERROR_ACCESS_DENIED;
    if (read == ReadResult::kMissing) {
      // The predefined roots always exist, even over a missing file.
      if (!(base->predefined && sub.empty())) return ERROR_FILE_NOT_FOUND;
      snapshot = std::make_shared<KeySnapshot>();
    }
    auto key = std::make_unique<RegKey>();
    key->named_root = named_root;
    key->path = std::move(path);
    key->snapshot = std::move(snapshot);
    key->code_page = settings.code_page;
    Handles& handles = OpenHandles();
    std::lock_guard<std::mutex> lock(handles.mutex);
    handles.live.insert(key.get());
    *result = key.release();
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_FILE_NOT_FOUND;
  }
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  try {
    RegKey* open = Resolve(key);
    if (open == nullptr) return ERROR_INVALID_HANDLE;
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;

    std::shared_ptr<const KeySnapshot> snapshot = open->snapshot;
    std::string code_page = open->code_page;
    if (open->predefined) {
      // A predefined root is read afresh on every query.
      Settings settings = LoadSettings();
      if (!settings.lookup_refused.empty()) return ERROR_ACCESS_DENIED;
      code_page = settings.code_page;
      ReadResult read = ReadKey(HiveFileIn(settings, open), reg::FileRoot(open), HivePrefix(open),
                                snapshot);
      if (read == ReadResult::kDenied) return ERROR_ACCESS_DENIED;
      if (read == ReadResult::kMissing) return ERROR_FILE_NOT_FOUND;
    }
    std::u16string name = FromCodePage(valueName == nullptr ? "" : valueName, code_page);
    const RegValue* value = snapshot->key.FindValue(name);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    return CopyOut(*value, code_page, type, data, cbData);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_FILE_NOT_FOUND;
  }
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (RootIndex(key) >= 0) return ERROR_SUCCESS;  // predefined keys are never freed
  Handles& handles = OpenHandles();
  {
    std::lock_guard<std::mutex> lock(handles.mutex);
    if (handles.live.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

}  // namespace quenlor::platform
