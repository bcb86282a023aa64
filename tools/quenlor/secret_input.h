// Secret input for `quenlor`: a line from standard input, and a prompt
// without echo, one backend per system (posix/, win32/). The lines are
// secrets: they are read past the C library's buffers into wiped storage.
#ifndef QUENLOR_TOOLS_QUENLOR_SECRET_INPUT_H_
#define QUENLOR_TOOLS_QUENLOR_SECRET_INPUT_H_

#include <string_view>

#include "platform/secret/secret.h"

namespace quenlor::cli {

// Reads a line from standard input (without its line end, a CR before the
// LF included); false at end of input with nothing read.
bool ReadSecretInput(platform::Secret& line);
bool StandardInputIsTerminal();
// Shows `prompt` on standard error and reads one line with echo off, the
// terminal restored on every way out. Throws std::runtime_error when no line
// comes.
platform::Secret PromptOnce(std::string_view prompt);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_SECRET_INPUT_H_
