// UTF-8 output to a Windows console (see console_output.h).
#define WIN32_LEAN_AND_MEAN
#include "tools/quenlor/win32/console_output.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/codepage/win32/wide.h"

namespace quenlor::cli {

size_t WholeUtf8Prefix(std::string_view utf8) {
  // The last byte that is not a continuation byte, among the last four.
  size_t lead = utf8.size();
  for (size_t back = 1; back <= 4 && back <= utf8.size(); ++back) {
    const auto byte = static_cast<unsigned char>(utf8[utf8.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      lead = utf8.size() - back;
      break;
    }
  }
  if (lead == utf8.size()) return utf8.size();  // empty, or only continuation bytes
  const auto byte = static_cast<unsigned char>(utf8[lead]);
  const size_t length = byte >= 0xF8   ? 1
                        : byte >= 0xF0 ? 4
                        : byte >= 0xE0 ? 3
                        : byte >= 0xC0 ? 2
                                       : 1;
  return lead + length > utf8.size() ? lead : utf8.size();
}

ConsoleOutput::ConsoleOutput(void* console) : console_(console) {
  setp(buffer_, buffer_ + sizeof buffer_);
}

ConsoleOutput::~ConsoleOutput() { Drain(true); }

ConsoleOutput::int_type ConsoleOutput::overflow(int_type c) {
  if (!Drain(false)) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int ConsoleOutput::sync() { return Drain(false) ? 0 : -1; }

bool ConsoleOutput::Drain(bool everything) {
  const std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
  const size_t whole = everything ? pending.size() : WholeUtf8Prefix(pending);
  const std::wstring wide = platform::Utf8ToWide(pending.substr(0, whole));
  bool ok = true;
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
    if (!::WriteConsoleW(static_cast<HANDLE>(console_), wide.data() + done, chunk, &written,
                         nullptr) ||
        written == 0) {
      ok = false;
      break;
    }
    done += written;
  }
  // What is left is at most the three bytes of a character not yet whole.
  const size_t left = pending.size() - whole;
  std::memmove(buffer_, pbase() + whole, left);
  setp(buffer_, buffer_ + sizeof buffer_);
  pbump(static_cast<int>(left));
  return ok;
}

namespace {

// The handle when it is a console, else null.
HANDLE ConsoleHandle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode)
             ? handle
             : nullptr;
}

}  // namespace

ConsoleStreams::ConsoleStreams() {
  if (const HANDLE out = ConsoleHandle(STD_OUTPUT_HANDLE)) {
    out_ = std::make_unique<ConsoleOutput>(out);
    saved_out_ = std::cout.rdbuf(out_.get());
  }
  if (const HANDLE err = ConsoleHandle(STD_ERROR_HANDLE)) {
    err_ = std::make_unique<ConsoleOutput>(err);
    saved_err_ = std::cerr.rdbuf(err_.get());
    saved_log_ = std::clog.rdbuf(err_.get());
  }
}

ConsoleStreams::~ConsoleStreams() {
  if (out_) {
    std::cout.flush();
    std::cout.rdbuf(saved_out_);
  }
  if (err_) {
    std::cerr.flush();
    std::cerr.rdbuf(saved_err_);
    std::clog.rdbuf(saved_log_);
  }
}

}  // namespace quenlor::cli
