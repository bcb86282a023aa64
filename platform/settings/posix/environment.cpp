/*
 * Wraps the C library's environment calls: both reads go through secure_getenv, and a failed write
 * comes back as false.
 */
#include "platform/settings/environment.h"

#include <stdlib.h>

namespace quenlor::platform {

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = ::secure_getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const char* PeekEnvironment(const char* name) { return ::secure_getenv(name); }

bool SetEnvironment(const char* name, const std::string& value) {
  // The 1 makes setenv replace a value that is already there.
  return ::setenv(name, value.c_str(), 1) == 0;
}

}  // namespace quenlor::platform
