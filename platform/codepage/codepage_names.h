// Code page names as the settings and importers give them, for the
// conversion backends (not part of the code page interface).
#ifndef QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_NAMES_H_
#define QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_NAMES_H_

#include <string>
#include <string_view>

namespace quenlor::platform {

// The canonical spelling of a code page name: "utf8", "UTF-8", "CP65001",
// "65001" and the empty name are all "UTF-8"; a bare Windows code page
// number N becomes "CPN"; any other name is returned as given.
std::string CanonicalCodePage(std::string_view code_page);

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_CODEPAGE_CODEPAGE_NAMES_H_
