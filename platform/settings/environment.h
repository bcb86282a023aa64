// Environment variables, as the component and the admin command read them.
//
// Every read goes through GetEnvironment, which uses secure_getenv: in a
// process that runs with privileges its starter does not have (setuid or
// setgid, file capabilities) every variable reads as unset, so whoever
// starts such a program cannot point it at another machine root or password
// file. Thread-safe as long as nobody changes the environment meanwhile.
#ifndef QUENLOR_PLATFORM_SETTINGS_ENVIRONMENT_H_
#define QUENLOR_PLATFORM_SETTINGS_ENVIRONMENT_H_

#include <optional>
#include <string>

namespace quenlor::platform {

// The value of `name`, or nullopt when it is unset (or the process is
// privileged, see above).
std::optional<std::string> GetEnvironment(const char* name);
#ifndef _WIN32
// The same without a copy: the value in the environment's own storage, or
// null. Valid only until the environment next changes; for a check that
// reads the value once, at once (a lookup on every statement).
const char* PeekEnvironment(const char* name);
#endif
// Sets `name` to `value` for this process and the programs it starts;
// false when the system refused.
bool SetEnvironment(const char* name, const std::string& value);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_ENVIRONMENT_H_
