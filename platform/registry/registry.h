// The file-backed registry.
//
// Each root key lives in its own hive file under the registry directory of
// the machine root (see platform/settings/settings.h): HKEY_LOCAL_MACHINE in
// "HKEY_LOCAL_MACHINE.reg", HKEY_CURRENT_USER in "HKEY_CURRENT_USER.reg", and
// so on. HKEY_CLASSES_ROOT is a view of HKEY_LOCAL_MACHINE\Software\Classes.
// A hive file is `.reg` text (REGEDIT4 form, UTF-8), readable and diffable.
//
// Two interfaces:
//   - the narrow calls RegOpenKeyExA / RegQueryValueExA / RegCloseKey, which
//     the component uses exactly where the platform's would be used. Texts
//     crossing them are in the configured code page. Readers never write: a
//     missing directory, file or key is ERROR_FILE_NOT_FOUND; a hive that
//     OpenHiveFile refuses, or settings that refuse the lookup, give
//     ERROR_ACCESS_DENIED.
//   - Hive, an in-memory tree, and ModifyHiveFile, which locks a hive file,
//     applies a change and replaces the file atomically (temporary file,
//     fsync, rename), so a reader never sees half a file and two writers
//     never lose each other's keys. Used by init, registration and
//     `quenlor reg import`.
//
// Key and value names match ignoring case and keep the spelling they were
// created with. The narrow calls are thread-safe; a Hive object is not.
#ifndef QUENLOR_PLATFORM_REGISTRY_REGISTRY_H_
#define QUENLOR_PLATFORM_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"

namespace quenlor::platform {

using DWORD = uint32_t;
using LONG = int32_t;
using BYTE = uint8_t;
using REGSAM = uint32_t;

// An open key. The predefined roots are sentinel values that are never freed.
struct RegKey;
using HKEY = RegKey*;

HKEY RootKey(uint32_t id);
inline const HKEY HKEY_CLASSES_ROOT = RootKey(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = RootKey(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = RootKey(0x80000002u);
inline const HKEY HKEY_USERS = RootKey(0x80000003u);
inline const HKEY HKEY_CURRENT_CONFIG = RootKey(0x80000005u);

// Result codes.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;

// Access rights (only reading is offered through the narrow calls).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_READ = 0x20019;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

struct Settings;

// Opens root\subKey. An empty or null subKey opens the root itself; a trailing
// "\" is accepted. On failure *result is set to null. Names are in the
// configured code page.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, REGSAM samDesired, HKEY* result);
// The same through settings the caller loaded already (a lookup loads them
// once for all its steps), in place of those of the machine root in force;
// the system's registry on Windows needs none.
LONG RegOpenKeyExA(const Settings& settings, HKEY root, const char* subKey, DWORD options,
                   REGSAM samDesired, HKEY* result);
// Queries a value of an open key (narrow form; see the platform notes for the
// size rules). An empty or null valueName means the key's default value.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
LONG RegCloseKey(HKEY key);

// ---- The hive as data -------------------------------------------------------

// A value as stored: string types (REG_SZ, REG_EXPAND_SZ, REG_LINK,
// REG_MULTI_SZ) hold UTF-16LE bytes including their terminating NULs; other
// types hold raw bytes.
struct RegValue {
  std::u16string name;  // empty: the key's default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

// Compares names the way the registry matches them (ignoring case), in a
// fixed order, so that lookups cost O(log n) whatever names a file holds.
struct RegNameLess {
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

// One key: its name as spelled when created, its values and its sub keys,
// both in the order they were added (the order the writer keeps). Names are
// found through an index, so a key with many values or sub keys costs
// O(log n) per lookup. Destroying a node frees its whole subtree without
// recursion. Not copyable: the index refers into the node's own lists.
class RegKeyNode {
 public:
  RegKeyNode() = default;
  explicit RegKeyNode(std::u16string_view name) : name_(name) {}
  RegKeyNode(const RegKeyNode&) = delete;
  RegKeyNode& operator=(const RegKeyNode&) = delete;
  ~RegKeyNode();

  const std::u16string& name() const { return name_; }
  const std::list<RegValue>& values() const { return values_; }
  const std::list<RegKeyNode>& subkeys() const { return subkeys_; }

  RegKeyNode* FindSubkey(std::u16string_view name);
  const RegKeyNode* FindSubkey(std::u16string_view name) const;
  const RegValue* FindValue(std::u16string_view name) const;

  // The sub key of that name, created (at the end) when missing.
  RegKeyNode& AddSubkey(std::u16string_view name);
  // Deletes a sub key and everything under it; false if there was none.
  bool RemoveSubkey(std::u16string_view name);
  // Replaces the type and data of the value of that name (keeping its
  // spelling and place), or adds it at the end.
  void SetValue(RegValue value);
  // False if there was no such value.
  bool RemoveValue(std::u16string_view name);

 private:
  std::u16string name_;
  std::list<RegValue> values_;
  std::list<RegKeyNode> subkeys_;
  // Keyed by views of the names held in the lists above.
  std::map<std::u16string_view, std::list<RegValue>::iterator, RegNameLess> value_index_;
  std::map<std::u16string_view, std::list<RegKeyNode>::iterator, RegNameLess> subkey_index_;
};

// One root's tree. Paths are relative to the root and use "\" between key
// names; the empty path is the root itself. The tree holds what the
// registry can: keys at most 512 levels below the root, key names of at most
// 255 characters and value names of at most 16,383; the calls that would
// go beyond raise RegFormatError and change nothing.
class Hive {
 public:
  Hive();

  RegKeyNode& root() { return *root_; }
  const RegKeyNode& root() const { return *root_; }

  const RegKeyNode* FindKey(std::u16string_view path) const;
  // Creates missing keys along the path.
  RegKeyNode& CreateKey(std::u16string_view path);
  // Deletes a key and everything under it; false if it did not exist.
  bool DeleteKey(std::u16string_view path);
  void SetValue(std::u16string_view key_path, RegValue value);
  void SetString(std::u16string_view key_path, std::u16string_view name, std::u16string_view text);
  bool DeleteValue(std::u16string_view key_path, std::u16string_view name);

 private:
  std::unique_ptr<RegKeyNode> root_;
};

// The file that holds a root's hive, for the machine root in force.
// HKEY_CLASSES_ROOT maps to the HKEY_LOCAL_MACHINE file; see HivePrefix.
std::string HiveFilePath(HKEY root);
// The path inside the hive file at which a root's keys begin (empty, or
// "Software\Classes" for HKEY_CLASSES_ROOT).
std::u16string HivePrefix(HKEY root);
// The full name of a root ("HKEY_LOCAL_MACHINE"), and back (case-insensitive,
// also the short forms HKLM, HKCU, HKCR, HKU, HKCC). Unknown: nullptr.
const char* RootName(HKEY root);
HKEY RootFromName(std::string_view name);

// ---- .reg text --------------------------------------------------------------

// Errors in .reg text or in a hive file raise this, with the line number,
// as do keys and values beyond the registry's limits.
class RegFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses .reg text in either standard form (REGEDIT4 in `code_page`, or
// "Windows Registry Editor Version 5.00" in UTF-16LE with a byte-order mark)
// and applies it to the hives it names: key and value additions and the
// deletions `[-KEY]` and `"name"=-`. `hives` maps each root met to the hive it
// changes; the callback returns the Hive for a root (loading it as needed).
void ApplyRegText(std::string_view bytes, const std::string& code_page,
                  const std::function<Hive&(HKEY root)>& hive_for_root);
// For importers: the line (from 1) holding the first bytes that are not valid
// in the code page ApplyRegText would read them in (REGEDIT4 text in
// `code_page`, text after a UTF-8 byte-order mark in UTF-8), or 0 when there
// are none. ApplyRegText itself replaces such bytes by U+FFFD. UTF-16 text is
// not judged.
size_t RegTextInvalidLine(std::string_view bytes, const std::string& code_page);
// Writes `key_path` of a hive and everything under it as REGEDIT4 text in
// UTF-8 (the hive file form), keys in full ("[HKEY_LOCAL_MACHINE\...]").
// An empty key_path writes the whole hive.
std::string WriteRegText(const Hive& hive, HKEY root, std::u16string_view key_path);

// ---- Hive files -------------------------------------------------------------

// Opens a hive file for reading, as every reader does. The file and its
// directory must be trusted (owned by root or the effective user, writable
// by nobody else: see platform/fs/fs.h) and the file must be a regular file,
// not a link. kNotFound when there is no file; the message says why
// otherwise.
fs::Status OpenHiveFile(const std::string& path, fs::OpenFile& file);
// Loads a hive file; a missing file gives nullopt. Raises RegFormatError for a
// damaged file and std::system_error for one that OpenHiveFile refuses or
// that cannot be read.
std::optional<Hive> LoadHiveFile(const std::string& path, HKEY root);
// Locks `path` against other writers, loads it (an empty hive if it does not
// exist; a hive OpenHiveFile refuses is never merged into a new file),
// applies `change` and replaces the file atomically. The parent
// directory must exist. Raises on failure, leaving the old file in place.
void ModifyHiveFile(const std::string& path, HKEY root, const std::function<void(Hive&)>& change);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_REGISTRY_REGISTRY_H_
