#include "dll/Quenlor/encoding/scrambled_array.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <limits>

#include "platform/process/process.h"
#include "quenlor/error.hpp"

namespace quenlor::encoding {

namespace {

constexpr int32_t kInt16Min = std::numeric_limits<int16_t>::min();
constexpr int32_t kInt16Max = std::numeric_limits<int16_t>::max();

[[noreturn]] void RaiseOverflow() { throw Error(kErrOverflow, "Overflow"); }
[[noreturn]] void RaiseOutOfRange() { throw Error(kErrSubscriptOutOfRange, "Subscript out of range"); }

// A value held in a 16-bit Integer: anything outside its range overflows
// where it is computed.
int16_t ToInteger(int64_t value) {
  if (value < kInt16Min || value > kInt16Max) RaiseOverflow();
  return static_cast<int16_t>(value);
}

// A one-dimensional array addressed by element index, as the routine sees it.
class Elements {
 public:
  explicit Elements(Int16ArrayRef array) : array_(array) {
    if (array_.dimensions != 1 || (array_.count != 0 && array_.data == nullptr)) RaiseOutOfRange();
    lower_ = ToInteger(array_.lower_bound);
    upper_ = static_cast<int64_t>(array_.lower_bound) + array_.count - 1;
  }

  int16_t lower() const { return lower_; }
  int64_t upper() const { return upper_; }

  int16_t& at(int16_t index) {
    if (index < lower_ || index > upper_) RaiseOutOfRange();
    return array_.data[index - lower_];
  }

 private:
  Int16ArrayRef array_;
  int16_t lower_ = 0;
  int64_t upper_ = -1;
};

int16_t Scramble(char16_t unit, int16_t key) {
  return static_cast<int16_t>(~(static_cast<uint16_t>(unit) ^ static_cast<uint16_t>(key)));
}

char16_t Unscramble(int16_t value, int16_t key) {
  return static_cast<char16_t>(static_cast<uint16_t>(~static_cast<uint16_t>(value)) ^
                               static_cast<uint16_t>(key));
}

// Bumped in the child after a fork, so that buffered draws are never shared
// between two processes.
std::atomic<unsigned> fork_generation{0};

void CountFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int16_t DefaultRandom() {
  // One call to the system generator per few hundred draws instead of one per
  // element (a 1024-element array needs about a thousand values, and each
  // system call costs as much as hundreds of draws). Without the fork hook
  // every draw goes to the system generator.
  static const bool buffered = platform::process::RegisterForkHandlers(nullptr, nullptr, CountFork);
  if (!buffered) return static_cast<int16_t>(randombytes_uniform(32767) + 1);
  struct Pool {
    std::array<uint16_t, 512> values{};
    size_t next = 512;
    unsigned generation = 0;
  };
  thread_local Pool pool;
  for (;;) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (pool.next == pool.values.size() || pool.generation != generation) {
      randombytes_buf(pool.values.data(), sizeof pool.values);
      pool.next = 0;
      pool.generation = generation;
    }
    const uint16_t draw = pool.values[pool.next++];
    // 65534 is twice 32767: dropping the top two values keeps every result
    // equally likely.
    if (draw < 65534) return static_cast<int16_t>(draw % 32767 + 1);
  }
}

void CharToDBCSExt(std::u16string_view text, Int16ArrayRef array, const RandomSource& random) {
  const int16_t n = ToInteger(static_cast<int64_t>(text.size()));
  Elements elements(array);
  const int16_t lower = elements.lower();

  elements.at(lower) = n;
  const int16_t key = random();

  // For i = 1 To n: the counter steps to n + 1 after the last pass.
  for (int32_t i = 1; i <= n; i = ToInteger(i + 1)) {
    elements.at(ToInteger(lower + i)) = Scramble(text[static_cast<size_t>(i - 1)], key);
  }
  elements.at(ToInteger(ToInteger(lower + n) + 1)) = key;

  // For j = lower + n + 2 To upper: elements through index 32767 are written
  // before the counter overflows on its next step.
  for (int32_t j = ToInteger(ToInteger(lower + n) + 2); j <= elements.upper(); j = ToInteger(j + 1)) {
    elements.at(static_cast<int16_t>(j)) = random();
  }
}

std::u16string DBCSExtToChar(Int16ArrayRef array) {
  Elements elements(array);
  const int16_t lower = elements.lower();
  const int16_t n = elements.at(lower);
  const int16_t key = elements.at(ToInteger(ToInteger(lower + n) + 1));
  std::u16string text;
  if (n > 0) text.reserve(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; i = ToInteger(i + 1)) {
    text.push_back(Unscramble(elements.at(ToInteger(lower + i)), key));
  }
  return text;
}

Record EncodeRecord(std::u16string_view text, const RandomSource& random) {
  if (text.size() > kRecordMaxText) RaiseOutOfRange();
  Record record{};
  Int16ArrayRef view{1, 0, static_cast<uint32_t>(record.size()), record.data()};
  CharToDBCSExt(text, view, random);
  return record;
}

std::u16string DecodeRecord(const Record& record) {
  // The decoder only reads; the view is non-const because the array type is
  // shared with the encoder.
  Int16ArrayRef view{1, 0, static_cast<uint32_t>(record.size()), const_cast<int16_t*>(record.data())};
  return DBCSExtToChar(view);
}

}  // namespace quenlor::encoding
