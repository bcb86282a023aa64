// Fuzz target: the settings-file parser.
//
// Any text parses to settings or to a line error, never a crash. Parsing is
// deterministic: the same text gives the same settings and the same verdict
// again. An accepted text never leaves a refused or half-set password state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/settings/settings.h"

namespace {

using quenlor::platform::ParseSettingsText;
using quenlor::platform::Settings;

bool Same(const Settings& a, const Settings& b) {
  return a.system_directory == b.system_directory && a.registry_directory == b.registry_directory &&
         a.code_page == b.code_page && a.password_state == b.password_state &&
         a.DatabasePassword() == b.DatabasePassword() && a.busy_timeout_ms == b.busy_timeout_ms &&
         a.problems == b.problems && a.allow_unverified_server == b.allow_unverified_server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings first;
  first.root = "/nonexistent-fuzz-root";
  Settings second = first;
  std::string error_first, error_second;
  bool ok_first = ParseSettingsText(text, first, &error_first);
  bool ok_second = ParseSettingsText(text, second, &error_second);
  if (ok_first != ok_second || error_first != error_second || !Same(first, second)) {
    std::fprintf(stderr, "parsing the same settings text twice gave different results\n");
    std::abort();
  }
  if (ok_first && !error_first.empty()) {
    std::fprintf(stderr, "an accepted settings text reported an error\n");
    std::abort();
  }
  if (first.password_state != Settings::PasswordState::kSet && !first.DatabasePassword().empty()) {
    std::fprintf(stderr, "a password is held although none is set\n");
    std::abort();
  }
  // A null error pointer is allowed.
  Settings third = Settings();
  (void)ParseSettingsText(text, third, nullptr);
  // The secret-file rule on every mode the low bits name.
  if (size >= 2) (void)quenlor::platform::SecretFileModeOk((data[0] | (data[1] << 8)) & 07777);
  return 0;
}
