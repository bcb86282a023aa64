// Secret input on Windows consoles (see secret_input.h): standard input is
// read through its system handle, past the C library's buffers; a pipe or a
// file a byte at a time, its bytes taken as UTF-8, and a console in UTF-16
// (ReadConsoleW), turned into UTF-8 here, since the bytes a console hands
// out are in its own code page, where a password outside that code page
// would be another password. A prompt turns the console's echo off and puts
// it back on every way out.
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

// Appends the UTF-8 form of one code point (U+FFFD for a lone surrogate).
void AppendUtf8(platform::Secret& line, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  char bytes[4];
  size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c), n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6)), n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12)), n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18)), n = 4;
  }
  for (size_t i = 1; i < n; ++i) bytes[i] = static_cast<char>(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3F));
  line.append(std::string_view(bytes, n));
  ::SecureZeroMemory(bytes, sizeof bytes);
}

// A line from a console, one UTF-16 unit at a time so that nothing of the
// secret stays in a buffer of ours.
bool ReadConsoleLine(HANDLE input, platform::Secret& line) {
  bool any = false;
  char32_t high = 0;  // a high surrogate waiting for its pair
  for (;;) {
    wchar_t unit = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(input, &unit, 1, &n, nullptr) || n == 0) break;
    any = true;
    if (high != 0 && (unit < 0xDC00 || unit > 0xDFFF)) AppendUtf8(line, high), high = 0;
    if (unit == L'\n') break;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (high != 0) {
      AppendUtf8(line, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
    } else {
      AppendUtf8(line, unit);
    }
    unit = 0;
  }
  if (high != 0) AppendUtf8(line, high);
  high = 0;
  return any;
}

}  // namespace

bool ReadSecretInput(platform::Secret& line) {
  line.clear();
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) {
    const bool any = ReadConsoleLine(input, line);
    if (!line.empty() && line.back() == '\r') line.truncate(line.size() - 1);
    return any;
  }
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
  platform::Secret line;
  bool got;
  {
    // Echo goes off before the prompt shows, so that what is typed as soon
    // as it shows is never echoed.
    EchoOff quiet;
    std::cerr << prompt << std::flush;
    got = ReadSecretInput(line);
  }
  std::cerr << "\n";
  if (!got) throw std::runtime_error("no password given");
  return line;
}

}  // namespace quenlor::cli
