// What the settings backends share with the common part (settings.cpp);
// not for use outside platform/settings.
#ifndef QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_
#define QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_

#include <string>
#include <string_view>

namespace quenlor::platform {

// The root the calling thread's ScopedMachineRoot names, or null.
const std::string* ScopedRoot();
// The path without the separators at its end (a lone "/" stays).
std::string StripTrailingSlashes(std::string path);
// `value` under `root`, unless it is an absolute path already.
std::string UnderRoot(const std::string& root, std::string_view value);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_
