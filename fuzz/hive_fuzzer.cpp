// Fuzz target: the .reg text parser and the hive file loader.
//
// The first input byte picks the reading: REGEDIT4 text in UTF-8 or GBK, a
// version 5 file in UTF-16LE (re-encoded from the input text, or raw), or a
// hive file on disk. Whatever the parser
// accepts must survive a write and a second parse unchanged: the text written
// from the resulting hive, parsed again and written again, is the same text.
// Damaged input may only raise RegFormatError (or std::system_error for the
// file); any other exception, a crash or a sanitizer report is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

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

const std::string& ScratchFile() {
  static const std::string path = [] {
    char templ[] = "/tmp/quenlor-fuzz-hive-XXXXXX";
    int fd = ::mkstemp(templ);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(templ);
  }();
  return path;
}

void LoadFromFile(std::string_view bytes) {
  const std::string& path = ScratchFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  try {
    auto hive = quenlor::platform::LoadHiveFile(path, quenlor::platform::HKEY_LOCAL_MACHINE);
    if (!hive) {
      std::fprintf(stderr, "an existing hive file loaded as missing\n");
      std::abort();
    }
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
