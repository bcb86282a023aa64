// Why the caller cannot read a file (see cli_util.h). Windows tells access
// through access lists, which `quenlor doctor` reports; nothing is added here.
#include <string>

#include "tools/quenlor/cli_util.h"

namespace quenlor::cli {

std::string PermissionDenied(const std::string&) { return std::string(); }

}  // namespace quenlor::cli
