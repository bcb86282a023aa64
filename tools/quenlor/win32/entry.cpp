// The entry point of `quenlor.exe`. The system hands a program its command
// line in UTF-16; a narrow main would get it in the system's code page,
// where a registry key, a path or an account name outside that code page
// has no form at all. wmain (linked with -municode) takes the UTF-16
// arguments, which become UTF-8 here and stay UTF-8 in the whole program.
//
// Output: every text the program prints is UTF-8. Written to a console, the
// console would read those bytes in its own code page, so standard output
// and standard error that are consoles get the text through WriteConsoleW
// in UTF-16 instead (console_output.h); a pipe or a file gets the UTF-8
// bytes unchanged, which is what scripts and log readers expect and what
// the Linux build writes. The console's code page is never changed: it
// belongs to the console, not to this program.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/codepage/win32/wide.h"
#include "platform/jet/jet_file.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/win32/console_output.h"

int wmain(int argc, wchar_t** argv) {
  // The reader of legacy files that import-mdb starts is this program.
  quenlor::jet::ServeReaderIfAsked();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(quenlor::platform::WideToUtf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  quenlor::cli::ConsoleStreams console;
  return quenlor::cli::RunQuenlor(argc, pointers.data());
}
