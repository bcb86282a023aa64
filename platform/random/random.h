// The operating system's random generator.
//
// For the places that need random bytes straight from the system rather
// than from a library's own pool: the database engine's codec draws its
// salts from a pool that, on some platforms, is seeded only from the clock,
// the process id and counters, so every open feeds it from here first.
// Thread-safe; keeps no state.
#ifndef QUENLOR_PLATFORM_RANDOM_RANDOM_H_
#define QUENLOR_PLATFORM_RANDOM_RANDOM_H_

#include <cstddef>

namespace quenlor::platform {

// Fills `size` bytes at `out` from the system's generator; false (with the
// buffer unspecified) when the system refuses.
bool SystemRandom(void* out, size_t size);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_RANDOM_RANDOM_H_
