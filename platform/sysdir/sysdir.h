// The system directory: the folder where the locator file lives.
//
// It is `system32/` under the machine root, or the `SystemDirectory` setting
// when one is given. GetSystemDirectoryA behaves as the platform's call: on
// success it copies the path (code-page bytes) with a terminating NUL and
// returns its length without the NUL; when the buffer is too small it copies
// nothing and returns the size needed, NUL included; it returns 0 when no
// absolute directory is configured, when the settings refuse the lookup, or
// when the directory is not trusted (owned by someone other than root or the
// effective user, or writable by others: see platform/fs/fs.h). It never
// reports a relative path.
//
// Ownership: the caller owns the buffer, and nothing is kept between calls;
// each call reads the settings of the machine root in force (for the
// calling thread, see platform/settings/settings.h) through their shared
// cache, or takes settings its caller loaded already (a lookup loads them
// once for all its steps; on Windows they are not needed). Thread-safe: any
// number of threads may call it at once.
#ifndef QUENLOR_PLATFORM_SYSDIR_SYSDIR_H_
#define QUENLOR_PLATFORM_SYSDIR_SYSDIR_H_

#include <cstdint>

namespace quenlor::platform {

struct Settings;

uint32_t GetSystemDirectoryA(char* buffer, uint32_t size);
uint32_t GetSystemDirectoryA(const Settings& settings, char* buffer, uint32_t size);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SYSDIR_SYSDIR_H_
