// The database password protected at rest, where the system offers a way.
//
// On Windows the settings file may hold DatabasePassword as "dpapi:"
// followed by the base64 of a machine-scope DPAPI blob: only this machine
// can decrypt it, and LoadSettings does so into wiped storage (the plain
// form stays accepted). Other systems offer no such protection: there the
// password is kept plain in a file only its owner can read. Thread-safe.
#ifndef QUENLOR_PLATFORM_SETTINGS_PROTECTED_PASSWORD_H_
#define QUENLOR_PLATFORM_SETTINGS_PROTECTED_PASSWORD_H_

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::platform {

// The prefix of a protected DatabasePassword value.
inline constexpr std::string_view kProtectedPasswordPrefix = "dpapi:";

// The protected form of `password` for the settings file, or nullopt when
// this system has no protection to offer (or it failed).
std::optional<std::string> ProtectDatabasePassword(std::string_view password);
// True where ProtectDatabasePassword has a protection to offer (so that
// nullopt from it is a failure).
bool SystemProtectsPasswords();

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_PROTECTED_PASSWORD_H_
