// The system directory, from the settings of the machine root in force.
#include "platform/sysdir/sysdir.h"

#include <cstring>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/settings/settings.h"

namespace quenlor::platform {

uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) {
  return GetSystemDirectoryA(LoadSettings(), buffer, size);
}

uint32_t GetSystemDirectoryA(const Settings& settings, char* buffer, uint32_t size) {
  if (!settings.lookup_refused.empty()) return 0;
  const std::string& dir = settings.system_directory;
  if (dir.empty() || dir.front() != '/') return 0;
  // Whoever may write in the directory could plant a locator of their own.
  const fs::Status trust = fs::CheckTrust(dir);
  if (!trust.ok() && trust.code() != fs::Code::kNotFound) return 0;
  // The path is a file system name (bytes); callers read it in the code
  // page, so a UTF-8 name is re-encoded when another code page is in force.
  std::string narrow =
      IsUtf8CodePage(settings.code_page) ? dir : ToCodePage(Utf8ToUtf16(dir), settings.code_page);
  if (narrow.size() + 1 > 0xFFFFFFFFull) return 0;
  uint32_t length = static_cast<uint32_t>(narrow.size());
  if (buffer == nullptr || size < length + 1) return length + 1;
  std::memcpy(buffer, narrow.data(), length);
  buffer[length] = '\0';
  return length;
}

}  // namespace quenlor::platform
