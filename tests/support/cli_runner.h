// Test support: runs the built `quenlor` binary against a machine root.
//
// Quenlor(root, args, input) runs it with QUENLOR_ROOT pointing at the root,
// `input` on standard input, and returns its exit status with what it wrote
// on standard output and standard error, apart and together; optionally
// under a wrapper command.
#ifndef QUENLOR_TESTS_SUPPORT_CLI_RUNNER_H_
#define QUENLOR_TESTS_SUPPORT_CLI_RUNNER_H_

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace quenlor::testing {

struct Outcome {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output, then standard error
  std::string out;     // standard output
  std::string err;     // standard error
};

inline std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `wrapper`: a command the binary runs under (for example setpriv, to run it
// as another user); its standard input and output are set up before it.
inline Outcome Quenlor(const TempRoot& root, const std::vector<std::string>& args,
                       const std::string& input = "", const std::vector<std::string>& wrapper = {}) {
  const std::string input_path = root / ".stdin";
  const std::string error_path = root / ".stderr";
  {
    std::ofstream in(input_path, std::ios::binary | std::ios::trunc);
    in << input;
  }
  std::string command = "QUENLOR_ROOT=" + ShellQuote(root.path());
  for (const auto& word : wrapper) command += " " + ShellQuote(word);
  command += " " + ShellQuote(QUENLOR_BINARY_DIR "/quenlor");
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  command += " <" + ShellQuote(input_path) + " 2>" + ShellQuote(error_path);
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  {
    std::ifstream err(error_path, std::ios::binary);
    std::ostringstream text;
    text << err.rdbuf();
    outcome.err = text.str();
  }
  std::filesystem::remove(input_path);
  std::filesystem::remove(error_path);
  outcome.output = outcome.out + outcome.err;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_CLI_RUNNER_H_
