// The scrambled text array: a short text hidden in an array of 16-bit signed
// integers behind a random key and random filler.
//
// Layout, by position counted from the array's first element (its lower
// bound), whatever that lower bound is:
//   0          n, the number of UTF-16 code units of the text
//   1 ... n    NOT (c XOR k) for each code unit c, in 16 bits
//   n + 1      k, the key, random in 1 ... 32767
//   n + 2 ...  filler, each random in 1 ... 32767
// The two records of the locator file are such arrays of 1024 elements with
// lower bound 0, stored as little-endian 16-bit integers.
//
// The encoder keeps the 16-bit arithmetic of the routine that defined the
// format: element indices (lower bound + position) and loop counters are
// 16-bit signed numbers, so computing one beyond 32767 raises Overflow at the
// point where it happens, and a lower bound outside the 16-bit range raises
// Overflow before anything is stored. A position past the end of the array
// raises "Subscript out of range". Elements written before a failure keep
// their new values; the array is never resized.
//
// Pure functions over caller-owned memory; thread-safe. The default random
// source buffers libsodium draws per thread (sodium_init must have run) and
// refills the buffer in a forked child.
#ifndef QUENLOR_DLL_ENCODING_SCRAMBLED_ARRAY_H_
#define QUENLOR_DLL_ENCODING_SCRAMBLED_ARRAY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quenlor/int16_array.hpp"

namespace quenlor::encoding {

// Elements of one locator record, and the longest text it holds.
inline constexpr size_t kRecordElements = 1024;
inline constexpr size_t kRecordMaxText = kRecordElements - 2;

using Record = std::array<int16_t, kRecordElements>;

// Returns a key or filler value; must lie in 1 ... 32767.
using RandomSource = std::function<int16_t()>;

// A uniform value in 1 ... 32767 from libsodium's generator.
int16_t DefaultRandom();

// Writes the scrambled form of `text` into the existing elements of `array`.
// Raises quenlor::Error(kErrSubscriptOutOfRange) for an unallocated or
// multi-dimensional array (before storing anything) or an array that ends
// before position n + 1, and quenlor::Error(kErrOverflow) beyond the 16-bit
// limits: a text longer than 32767 code units (nothing stored), or an index
// or counter that would pass 32767.
void CharToDBCSExt(std::u16string_view text, Int16ArrayRef array,
                   const RandomSource& random = DefaultRandom);

// Reads the text back. Raises quenlor::Error(kErrSubscriptOutOfRange) when
// the array is unallocated or multi-dimensional or position n + 1 lies outside
// it, and kErrOverflow when that position does not fit in 16 bits. A length
// of 0 or less gives the empty text.
std::u16string DBCSExtToChar(Int16ArrayRef array);

// Whole locator records. EncodeRecord raises quenlor::Error
// (kErrSubscriptOutOfRange) for a text longer than kRecordMaxText code units;
// DecodeRecord raises as DBCSExtToChar does.
Record EncodeRecord(std::u16string_view text, const RandomSource& random = DefaultRandom);
std::u16string DecodeRecord(const Record& record);

}  // namespace quenlor::encoding

#endif  // QUENLOR_DLL_ENCODING_SCRAMBLED_ARRAY_H_
