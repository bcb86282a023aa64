// UTF-8 output to a Windows console (see entry.cpp for why).
//
// ConsoleOutput is a stream buffer that converts the UTF-8 written to it
// into UTF-16 and writes that with WriteConsoleW. A character whose bytes
// arrive in two writes is held back until it is whole, so that it never
// turns into two replacement characters; bytes that are not UTF-8 become
// U+FFFD. ConsoleStreams puts such a buffer under std::cout, and one under
// std::cerr and std::clog, for the handles that are consoles, and puts the
// old buffers back (after a flush) when it goes. One object, on the main
// thread, for the life of the program.
#ifndef QUENLOR_TOOLS_QUENLOR_WIN32_CONSOLE_OUTPUT_H_
#define QUENLOR_TOOLS_QUENLOR_WIN32_CONSOLE_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string_view>

namespace quenlor::cli {

// How many bytes at the start of `utf8` end on a character boundary: all of
// them, unless the text ends inside a multi-byte sequence, whose bytes so
// far are left out. Bytes that start no valid sequence count as whole.
size_t WholeUtf8Prefix(std::string_view utf8);

class ConsoleOutput : public std::streambuf {
 public:
  // `console` is a console output handle; it is not closed here.
  explicit ConsoleOutput(void* console);
  ~ConsoleOutput() override;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Writes the whole characters buffered (all bytes with `everything`) and
  // keeps the rest at the start of the buffer. False when the console
  // refused the write.
  bool Drain(bool everything);

  void* console_;
  char buffer_[4096];
};

class ConsoleStreams {
 public:
  ConsoleStreams();
  ~ConsoleStreams();
  ConsoleStreams(const ConsoleStreams&) = delete;
  ConsoleStreams& operator=(const ConsoleStreams&) = delete;

 private:
  std::unique_ptr<ConsoleOutput> out_, err_;
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
  std::streambuf* saved_log_ = nullptr;
};

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_WIN32_CONSOLE_OUTPUT_H_
