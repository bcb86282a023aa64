/*
 * Draws a progress text on standard error, overwriting it in place, and does nothing when that
 * stream is no terminal. The clock starts at construction, so the rate is an average over the
 * object's whole life.
 */
#include "tools/quenlor/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace quenlor::cli {

ProgressLine::ProgressLine(std::string label)
    : label_(std::move(label)), terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::Finish() {
  if (shown_) std::cerr << "\n" << std::flush;
  // Keeps a second call, such as the destructor's, from printing another line end.
  shown_ = false;
}

std::string ProgressLine::Format(const std::string& label, size_t done, size_t total, double seconds) {
  std::string out = label + ": " + std::to_string(done) + " of " + std::to_string(total);
  // Without both figures there is no rate to divide by. For 100 of 250 after 10 s the tail is "
  // (10/s, 15 s left)".
  if (done > 0 && seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - done) / rate;
    char tail[64];
    std::snprintf(tail, sizeof tail, " (%.0f/s, %.0f s left)", rate, std::ceil(left));
    out += tail;
  }
  return out;
}

void ProgressLine::Update(size_t done, size_t total) {
  if (!terminal_) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Clear to the end of the line: the new text may be shorter.
  std::cerr << "\r" << Format(label_, done, total, seconds) << "\x1b[K" << std::flush;
  shown_ = true;
}

}  // namespace quenlor::cli
