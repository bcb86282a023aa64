// Fuzz target: the .reg text parser and the hive file loader.
//
// The first input byte picks the reading: REGEDIT4 text in UTF-8 or GBK, a
// version 5 file in UTF-16LE (re-encoded from the input text, or raw), or a
// hive file on disk. Whatever the parser
// accepts must survive a write and a second parse unchanged: the text written
// from the resulting hive, parsed again and written again, is the same text.
// Damaged input may only raise RegFormatError (or std::system_error for the
// file); any other exception, a crash or a sanitizer report is a finding.
// A hive file that the loader accepts must read the same through the narrow
// calls the component uses: every key opens, and every value comes back
// with its type and its bytes (texts in the UTF-8 code page).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"

namespace {

using quenlor::platform::ApplyRegText;
using quenlor::platform::HKEY;
using quenlor::platform::Hive;
using quenlor::platform::RegFormatError;
using quenlor::platform::WriteRegText;

using HiveMap = std::map<HKEY, Hive>;

void Apply(std::string_view bytes, const std::string& code_page, HiveMap& hives) {
  ApplyRegText(bytes, code_page, [&hives](HKEY root) -> Hive& { return hives[root]; });
}

// Writes every hive, parses the text again into fresh hives and writes those.
void CheckRoundTrip(const HiveMap& hives) {
  for (const auto& [root, hive] : hives) {
    std::string first = WriteRegText(hive, root, u"");
    HiveMap again;
    try {
      Apply(first, "UTF-8", again);
    } catch (const RegFormatError& e) {
      std::fprintf(stderr, "written hive text does not parse: %s\n----\n%s\n----\n", e.what(),
                   first.c_str());
      std::abort();
    }
    auto it = again.find(root);
    std::string second = it == again.end() ? WriteRegText(Hive(), root, u"")
                                           : WriteRegText(it->second, root, u"");
    if (first != second) {
      std::fprintf(stderr, "hive text changed on a round trip\n--- first\n%s\n--- second\n%s\n",
                   first.c_str(), second.c_str());
      std::abort();
    }
  }
}

// The machine root whose hive file the loader and the narrow calls share.
const std::string& MachineRoot() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quenlor-fuzz-hive-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::string dir = templ + "/registry";
    if (::mkdir(dir.c_str(), 0700) != 0) std::abort();
    ::setenv("QUENLOR_ROOT", templ.c_str(), 1);
    return templ;
  }();
  return root;
}

// Replaces the hive file with `bytes` (a new file each time, so no cached
// reading of the old one can be mistaken for it).
std::string PutHiveFile(std::string_view bytes) {
  const std::string path = MachineRoot() + "/registry/HKEY_LOCAL_MACHINE.reg";
  const std::string temp = path + ".fuzz";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::abort();
  return path;
}

bool NarrowSafe(std::u16string_view name) {
  for (char16_t c : name) {
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

bool IsText(quenlor::platform::DWORD type) {
  return type == quenlor::platform::REG_SZ || type == quenlor::platform::REG_EXPAND_SZ ||
         type == quenlor::platform::REG_MULTI_SZ;
}

// Every key and value of `node` (at `path`) through the narrow calls.
void CompareNarrow(const quenlor::platform::RegKeyNode& node, const std::u16string& path) {
  using namespace quenlor::platform;
  if (!NarrowSafe(path)) return;
  const std::string narrow_path = Utf16ToUtf8(path);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, narrow_path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "a loaded key does not open through the narrow calls (%d): %s\n", rc,
                 narrow_path.c_str());
    std::abort();
  }
  for (const RegValue& value : node.values()) {
    if (!NarrowSafe(value.name)) continue;
    const std::string name = Utf16ToUtf8(value.name);
    std::vector<BYTE> buffer(value.data.size() * 3 + 16);
    DWORD type = 0, size = static_cast<DWORD>(buffer.size());
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer.data(), &size);
    bool same = rc == ERROR_SUCCESS && type == value.type;
    if (same && !IsText(value.type)) {
      same = size == value.data.size() && std::equal(value.data.begin(), value.data.end(), buffer.begin());
    } else if (same) {
      // Stored texts are UTF-16LE; compared when they end in their NUL.
      std::u16string units;
      for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
      }
      if (!units.empty() && units.back() == 0 && NarrowSafe(units.substr(0, units.size() - 1))) {
        const std::string want = Utf16ToUtf8(units);
        same = size == want.size() && std::memcmp(want.data(), buffer.data(), want.size()) == 0;
      }
    }
    if (!same) {
      std::fprintf(stderr, "value \"%s\" of %s reads differently through the narrow calls (rc %d, type %u/%u)\n",
                   name.c_str(), narrow_path.c_str(), rc, type, value.type);
      std::fprintf(stderr, "stored:");
      for (BYTE b : value.data) std::fprintf(stderr, " %02x", b);
      std::fprintf(stderr, "\nnarrow:");
      for (DWORD i = 0; rc == ERROR_SUCCESS && i < size && i < buffer.size(); ++i) std::fprintf(stderr, " %02x", buffer[i]);
      std::fprintf(stderr, "\n");
      std::abort();
    }
  }
  RegCloseKey(key);
  for (const auto& sub : node.subkeys()) {
    CompareNarrow(sub, path.empty() ? sub.name() : path + u"\\" + sub.name());
  }
}

void LoadFromFile(std::string_view bytes) {
  const std::string path = PutHiveFile(bytes);
  try {
    auto hive = quenlor::platform::LoadHiveFile(path, quenlor::platform::HKEY_LOCAL_MACHINE);
    if (!hive) {
      std::fprintf(stderr, "an existing hive file loaded as missing\n");
      std::abort();
    }
    CompareNarrow(hive->root(), u"");
    HiveMap hives;
    hives.emplace(quenlor::platform::HKEY_LOCAL_MACHINE, std::move(*hive));
    CheckRoundTrip(hives);
  } catch (const RegFormatError&) {
  } catch (const std::system_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 4) {
    LoadFromFile(bytes);
    return 0;
  }
  std::string text;
  std::string code_page = "UTF-8";
  switch (mode) {
    case 0:  // REGEDIT4 in UTF-8
      text.assign(bytes);
      break;
    case 1:  // REGEDIT4 in a double-byte code page
      text.assign(bytes);
      code_page = "GBK";
      break;
    case 2: {  // version 5: the input text re-encoded as UTF-16LE
      text = "\xFF\xFE";
      for (char16_t unit : quenlor::platform::Utf8ToUtf16(bytes)) {
        text.push_back(static_cast<char>(unit & 0xFF));
        text.push_back(static_cast<char>(unit >> 8));
      }
      break;
    }
    default:  // version 5 from raw bytes (odd lengths, lone surrogates)
      text = "\xFF\xFE";
      text.append(bytes);
      break;
  }
  HiveMap hives;
  try {
    Apply(text, code_page, hives);
  } catch (const RegFormatError&) {
    return 0;
  }
  CheckRoundTrip(hives);
  return 0;
}
