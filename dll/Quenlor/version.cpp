/*
 * Reports the kVersion compiled into the library, whichever header the caller used.
 */
#include "quenlor/version.hpp"

namespace quenlor {

const char* LibraryVersion() { return kVersion; }

}  // namespace quenlor
