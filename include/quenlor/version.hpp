// The version of the Quenlor library a program runs against.
#ifndef QUENLOR_VERSION_HPP_
#define QUENLOR_VERSION_HPP_

#include "quenlor/export.hpp"

namespace quenlor {

// The version the headers describe.
inline constexpr char kVersion[] = "1.00";
// The version of the loaded library ("1.00"), to compare with kVersion.
QUENLOR_API const char* LibraryVersion();

}  // namespace quenlor

#endif  // QUENLOR_VERSION_HPP_
