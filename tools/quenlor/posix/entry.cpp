// The entry point of `quenlor` on POSIX systems: arguments are bytes, taken
// as UTF-8 as they come, and output goes out as UTF-8 bytes.
#include "tools/quenlor/commands.h"

int main(int argc, char** argv) { return quenlor::cli::RunQuenlor(argc, argv); }
