#include "tools/quenlor/cli_util.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "platform/codepage/codepage.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

// Reads a line from standard input; returns false at end of input with
// nothing read.
bool ReadLine(std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// Restores the terminal's echo even when reading throws.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

std::string PromptOnce(std::string_view prompt) {
  std::cerr << prompt << std::flush;
  std::string line;
  bool got;
  {
    EchoOff quiet;
    got = ReadLine(line);
  }
  std::cerr << "\n";
  if (!got) throw std::runtime_error("no password given");
  return line;
}

}  // namespace

std::string ReadSecretLine() {
  std::string line;
  if (!ReadLine(line)) throw std::runtime_error("no password on standard input");
  return line;
}

std::string PromptSecret(std::string_view prompt, bool confirm) {
  if (!::isatty(STDIN_FILENO)) {
    throw std::runtime_error("standard input is not a terminal; use --password-stdin");
  }
  std::string first = PromptOnce(prompt);
  if (confirm) {
    std::string second = PromptOnce("again: ");
    bool same = first.size() == second.size() &&
                sodium_memcmp(first.data(), second.data(), first.size()) == 0;
    sodium_memzero(second.data(), second.size());
    if (!same) {
      sodium_memzero(first.data(), first.size());
      throw std::runtime_error("the two passwords differ");
    }
  }
  return first;
}

std::string ReadPassword(bool from_stdin, std::string_view prompt, bool confirm) {
  return from_stdin ? ReadSecretLine() : PromptSecret(prompt, confirm);
}

void Fail(std::string_view message, int code) {
  std::cerr << "quenlor: " << message << "\n";
  ExitCode() = code;
}

std::string Printable(std::u16string_view text) {
  std::string out;
  size_t run = 0;  // start of the current run of printable units
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool control = i < text.size() && (text[i] < 0x20 || text[i] == 0x7F);
    if (i == text.size() || control) {
      // Runs are converted whole, so that surrogate pairs stay together.
      out += platform::Utf16ToUtf8(text.substr(run, i - run));
      run = i + 1;
    }
    if (control) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(text[i]));
      out += escape;
    }
  }
  return out;
}

std::string JsonQuote(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace quenlor::cli
