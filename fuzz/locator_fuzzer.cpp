// Fuzz target: decoding the two records of a locator file.
//
// The input is a locator file's bytes (the first 4096 matter; a shorter file
// reads as zeros beyond its end). The byte parser and the file reader must
// both apply that rule and agree element for element. Each record must decode to a text or raise
// quenlor::Error with Subscript out of range or Overflow, nothing else. A
// record that decodes, with a key in 1 ... 32767, is reproduced element for
// element (length, scrambled units, key) when its text is encoded again with
// the same key, and any text encoded decodes back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sodium.h>
#include <unistd.h>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "quenlor/error.hpp"

namespace {

using quenlor::encoding::DecodeRecord;
using quenlor::encoding::EncodeRecord;
using quenlor::encoding::kRecordElements;
using quenlor::encoding::Record;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::optional<std::u16string> Decode(const Record& record) {
  try {
    return DecodeRecord(record);
  } catch (const quenlor::Error& e) {
    if (e.code() != quenlor::kErrSubscriptOutOfRange && e.code() != quenlor::kErrOverflow) {
      Fail("decoding raised an unexpected code");
    }
    return std::nullopt;
  }
}

void CheckRecord(const Record& record) {
  auto text = Decode(record);
  if (!text) return;
  const int16_t n = record[0];
  if (n <= 0) {
    if (!text->empty()) Fail("a record of length 0 or less decoded to a text");
    return;
  }
  if (text->size() != static_cast<size_t>(n)) Fail("decoded text has the wrong length");
  const int16_t key = record[static_cast<size_t>(n) + 1];
  if (key < 1) return;  // not a key the encoder would draw
  int16_t filler = 1;
  bool key_given = false;
  Record again = EncodeRecord(*text, [&]() -> int16_t {
    if (!key_given) {
      key_given = true;
      return key;
    }
    return filler;
  });
  if (std::memcmp(again.data(), record.data(), (static_cast<size_t>(n) + 2) * sizeof(int16_t)) != 0) {
    Fail("re-encoding a decoded record with its own key gave other elements");
  }
  auto back = Decode(again);
  if (!back || *back != *text) Fail("an encoded record does not decode to its text");
}

const std::string& ScratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quenlor-fuzz-locator-XXXXXX";
    int fd = ::mkstemp(templ.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return templ;
  }();
  return path;
}

// Reads both records through the component's file reader.
void ReadThroughFile(const uint8_t* data, size_t size, Record (&records)[2]) {
  std::FILE* f = std::fopen(ScratchFile().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
  quenlor::locator::LocatorFile file;
  if (!file.Open(ScratchFile()).ok()) Fail("the locator file does not open");
  if (!file.ReadRecord(1, records[0]) || !file.ReadRecord(2, records[1])) Fail("a record read failed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the short-file rule says the records hold: little-endian 16-bit
  // elements, zeros where the file ends early.
  Record expected[2] = {};
  for (size_t r = 0; r < 2; ++r) {
    for (size_t i = 0; i < kRecordElements; ++i) {
      size_t at = r * kRecordElements * 2 + i * 2;
      uint16_t lo = at < size ? data[at] : 0;
      uint16_t hi = at + 1 < size ? data[at + 1] : 0;
      expected[r][i] = static_cast<int16_t>(lo | (hi << 8));
    }
  }
  Record parsed[2];
  parsed[0].fill(-1);
  parsed[1].fill(-1);
  quenlor::locator::ParseLocatorBytes(std::string_view(reinterpret_cast<const char*>(data), size), parsed[0],
                                      parsed[1]);
  Record read[2];
  read[0].fill(-1);
  read[1].fill(-1);
  ReadThroughFile(data, size, read);
  for (size_t r = 0; r < 2; ++r) {
    if (parsed[r] != expected[r]) Fail("ParseLocatorBytes broke the short-file rule");
    if (read[r] != expected[r]) Fail("LocatorFile broke the short-file rule");
  }
  CheckRecord(expected[0]);
  CheckRecord(expected[1]);
  return 0;
}
