// Secret input on Windows consoles (see secret_input.h): standard input is
// read through its system handle, a byte at a time, past the C library's
// buffers; a prompt turns the console's echo off and puts it back on every
// way out.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <iostream>
#include <stdexcept>

#include "tools/quenlor/secret_input.h"

namespace quenlor::cli {

namespace {

// Echo off for its lifetime, when standard input is a console.
class EchoOff {
 public:
  EchoOff() : input_(::GetStdHandle(STD_INPUT_HANDLE)) {
    active_ = ::GetConsoleMode(input_, &saved_) &&
              ::SetConsoleMode(input_, (saved_ | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

bool ReadSecretInput(platform::Secret& line) {
  line.clear();
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  bool any = false;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(input, &c, 1, &n, nullptr) || n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.truncate(line.size() - 1);
  return any;
}

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

platform::Secret PromptOnce(std::string_view prompt) {
  std::cerr << prompt << std::flush;
  platform::Secret line;
  bool got;
  {
    EchoOff quiet;
    got = ReadSecretInput(line);
  }
  std::cerr << "\n";
  if (!got) throw std::runtime_error("no password given");
  return line;
}

}  // namespace quenlor::cli
