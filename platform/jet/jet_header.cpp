// The parts of a Jet file that need no library: the header page and its
// obfuscated area, and the database password it holds. Every backend shares
// them, and so do the checks on a file before it is mapped; mapping it and
// reading a table are the backend's (<backend>/jet_file.cpp).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/jet/jet_file.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

void RaiseJetError(const std::string& message) { throw Error(kErrFail, message); }

namespace {

using platform::AppendLe16;
using platform::GetLe16;

constexpr size_t kSignatureOffset = 4;
constexpr size_t kVersionOffset = 0x14;
constexpr size_t kObfuscatedOffset = 0x18;
constexpr size_t kCodePageOffset = 0x3C;
constexpr size_t kPasswordOffset = 0x42;
constexpr size_t kCreationDateOffset = 0x72;
constexpr uint32_t kHeaderKey = 0x6b39dac7;

void Rc4(const unsigned char key[4], unsigned char* data, size_t n) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 4]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

size_t ObfuscatedLength(Format format) { return format == Format::kJet3 ? 126 : 128; }
size_t PasswordBytes(Format format) { return format == Format::kJet3 ? 20 : 40; }

// The password area of a cleared header page, with Jet 4's date mask
// removed.
std::string StoredPassword(const std::string& page, Format format) {
  std::string stored = page.substr(kPasswordOffset, PasswordBytes(format));
  if (format == Format::kJet4) {
    double date = 0;
    std::memcpy(&date, page.data() + kCreationDateOffset, sizeof date);
    // The integer part, as the format keeps it (out-of-range dates give 0).
    const int32_t whole = date > -2147483648.0 && date < 2147483648.0 ? static_cast<int32_t>(date) : 0;
    const auto bits = static_cast<uint32_t>(whole);
    unsigned char mask[4];
    platform::EncodeLe32(mask, bits);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>(stored[i] ^ mask[i % 4]);
  }
  return stored;
}

}  // namespace

Header ReadHeader(std::string_view file) {
  if (file.size() < kJet3PageSize) RaiseJetError("the file is too short to be a Jet database");
  if (file.substr(kSignatureOffset, kJetSignature.size()) != kJetSignature || file[0] != 0) {
    RaiseJetError("the file is not a Jet database (no \"Standard Jet DB\" signature)");
  }
  Header h;
  const auto version = static_cast<unsigned char>(file[kVersionOffset]);
  if (version == 0) {
    h.format = Format::kJet3;
    h.page_size = kJet3PageSize;
  } else if (version == 1) {
    h.format = Format::kJet4;
    h.page_size = kJet4PageSize;
  } else {
    RaiseJetError("the file's version byte is " + std::to_string(version) + "; only Jet 3 (0) and Jet 4 (1) files are read");
  }
  if (file.size() % h.page_size != 0) {
    RaiseJetError("the file is not a whole number of " + std::to_string(h.page_size) + "-byte pages (" +
          std::to_string(file.size()) + " bytes): it is truncated or damaged");
  }
  const std::string page = ClearHeaderPage(file.substr(0, h.page_size));
  h.code_page = static_cast<uint16_t>(GetLe16(page, kCodePageOffset));
  for (char c : StoredPassword(page, h.format)) h.has_password = h.has_password || c != 0;
  return h;
}

bool HeaderPasswordMatches(std::string_view file, std::u16string_view password, std::string_view code_page) {
  const Format format = static_cast<unsigned char>(file[kVersionOffset]) == 0 ? Format::kJet3 : Format::kJet4;
  const std::string stored = StoredPassword(ClearHeaderPage(file), format);
  std::string given;
  if (format == Format::kJet3) {
    given = platform::ToCodePage(password, code_page);
    std::u16string back;
    // A character the code page lacks cannot be part of the stored password.
    if (!platform::FromCodePageStrict(given, code_page, back) || back != password) given.assign(stored.size() + 1, 'x');
  } else {
    for (char16_t c : password) AppendLe16(given, c);
  }
  // Too long to be stored, or differing anywhere: every byte is looked at.
  unsigned diff = given.size() > stored.size() ? 1 : 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(stored[i]);
  }
  std::fill(given.begin(), given.end(), '\0');
  return diff == 0;
}

void ToggleHeaderObfuscation(std::string& page, Format format) {
  unsigned char key[4];
  platform::EncodeLe32(key, kHeaderKey);
  Rc4(key, reinterpret_cast<unsigned char*>(page.data()) + kObfuscatedOffset, ObfuscatedLength(format));
}

std::string ClearHeaderPage(std::string_view file) {
  const Format format = static_cast<unsigned char>(file[kVersionOffset]) == 0 ? Format::kJet3 : Format::kJet4;
  std::string page(file.substr(0, format == Format::kJet3 ? kJet3PageSize : kJet4PageSize));
  ToggleHeaderObfuscation(page, format);
  return page;
}

platform::fs::OpenFile OpenFileToMap(const std::string& path) {
  platform::fs::OpenFile file;
  const platform::fs::Status status = platform::fs::OpenRegular(path, platform::fs::Links::kFollow, file);
  if (!status.ok()) RaiseJetError(status.message());
  if (file.st.st_size < 0 || static_cast<uint64_t>(file.st.st_size) > kMaxFileBytes) {
    RaiseJetError(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes, the most a Jet database holds");
  }
  return file;
}

}  // namespace quenlor::jet
