// A progress line for the long commands of `quenlor` (hashing many
// passwords): "label: 1234 of 10000 (412/s, 21 s left)", rewritten in place
// on standard error while it is a terminal, and nothing at all otherwise, so
// that scripts and logs see only the results.
#ifndef QUENLOR_TOOLS_QUENLOR_PROGRESS_H_
#define QUENLOR_TOOLS_QUENLOR_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace quenlor::cli {

class ProgressLine {
 public:
  explicit ProgressLine(std::string label);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { Finish(); }

  // Ends the line, if one was drawn (before printing anything else).
  void Finish();

  // Shows `done` of `total`; call as often as wanted.
  void Update(size_t done, size_t total);

  // The text shown for these figures (for tests).
  static std::string Format(const std::string& label, size_t done, size_t total, double seconds);

 private:
  std::string label_;
  bool shown_ = false;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_PROGRESS_H_
