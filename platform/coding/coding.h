// Small encodings that every layer needs: ASCII case folding, hex digits,
// whole-text numbers and little-endian integers.
//
// Pure functions on the values and bytes they are given; they allocate only
// where they append to a caller's container and are safe on any thread.
// Little-endian integers are how the locator file, registry data (DWORD and
// UTF-16 text), Jet files and the code-page layer's UTF-16 store numbers;
// reading and writing go through these pairs only.
//   - AsciiLower / EqualIgnoringAsciiCase fold 'A'-'Z' alone: names that the
//     platform compares without regard to case but with no locale (provider
//     keys, Jet column names, setting names);
//   - HexDigitValue: 0-15 for one hex digit of either case, -1 otherwise;
//     TakeHexNumber reads a run of them as one number;
//   - ParseWhole reads a whole text as one number (a setting, an option, a
//     value a server sent as text), or refuses it;
//   - DecodeLe16/32 and EncodeLe16/32 on raw bytes; GetLe*/PutLe* at an
//     offset of a byte string; AppendLe* to any container of bytes.
//     REQUIRES: the bytes addressed lie inside what is given.
#ifndef QUENLOR_PLATFORM_CODING_CODING_H_
#define QUENLOR_PLATFORM_CODING_CODING_H_

#include <cstddef>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::platform {

template <class C>
constexpr C AsciiLower(C c) {
  return c >= C('A') && c <= C('Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}

template <class C>
constexpr bool EqualIgnoringAsciiCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}
// The same for the texts the code passes around (so that a std::string, a
// literal and a view mix without naming the character type).
constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return EqualIgnoringAsciiCase<char>(a, b);
}
constexpr bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualIgnoringAsciiCase<char16_t>(a, b);
}

template <class C>
constexpr int HexDigitValue(C c) {
  if (c >= C('0') && c <= C('9')) return static_cast<int>(c - C('0'));
  if (c >= C('a') && c <= C('f')) return static_cast<int>(c - C('a')) + 10;
  if (c >= C('A') && c <= C('F')) return static_cast<int>(c - C('A')) + 10;
  return -1;
}

// Appends the two lower-case hex digits of `byte` to `out` (any text with
// push_back: a string, or a secret's own storage when the bytes are key
// material).
template <class Out>
void AppendHexByte(Out& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

// Reads the run of hex digits at the start of `s` into `value` and removes
// it from `s`. Returns how many digits there were (0: none, `value` 0), or
// -1 when the run is longer than `max_digits` (then `s` and `value` are
// unspecified). REQUIRES: max_digits <= 8.
template <class C>
constexpr int TakeHexNumber(std::basic_string_view<C>& s, int max_digits, uint32_t& value) {
  value = 0;
  int digits = 0;
  while (!s.empty() && HexDigitValue(s.front()) >= 0) {
    if (++digits > max_digits) return -1;
    value = value * 16 + static_cast<uint32_t>(HexDigitValue(s.front()));
    s.remove_prefix(1);
  }
  return digits;
}

// Reads all of `text` as one number of type T, as std::from_chars reads it
// (an integer: an optional '-' and decimal digits; a floating-point type:
// the general format): nothing before it, nothing after it. True with the
// number in `out`; false, `out` unspecified, for an empty text, any other
// character, or a number outside T.
template <class T>
bool ParseWhole(std::string_view text, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end;
}

inline uint16_t DecodeLe16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeLe32(const unsigned char* p) {
  return DecodeLe16(p) | (static_cast<uint32_t>(DecodeLe16(p + 2)) << 16);
}
inline void EncodeLe16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
inline void EncodeLe32(unsigned char* p, uint32_t v) {
  EncodeLe16(p, v & 0xFFFF);
  EncodeLe16(p + 2, v >> 16);
}

inline const unsigned char* BytesOf(std::string_view b) {
  return reinterpret_cast<const unsigned char*>(b.data());
}

inline uint32_t GetLe8(std::string_view b, size_t at) { return BytesOf(b)[at]; }
inline uint32_t GetLe16(std::string_view b, size_t at) { return DecodeLe16(BytesOf(b) + at); }
inline uint32_t GetLe32(std::string_view b, size_t at) { return DecodeLe32(BytesOf(b) + at); }

inline void PutLe8(std::string& b, size_t at, uint32_t v) { b[at] = static_cast<char>(v & 0xFF); }
inline void PutLe16(std::string& b, size_t at, uint32_t v) {
  EncodeLe16(reinterpret_cast<unsigned char*>(b.data()) + at, v);
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) {
  EncodeLe32(reinterpret_cast<unsigned char*>(b.data()) + at, v);
}

// Appends to a std::string, a std::vector<uint8_t> or any container of bytes.
template <class Bytes>
void AppendLe16(Bytes& out, uint32_t v) {
  unsigned char p[2];
  EncodeLe16(p, v);
  out.insert(out.end(), p, p + 2);
}
template <class Bytes>
void AppendLe32(Bytes& out, uint32_t v) {
  unsigned char p[4];
  EncodeLe32(p, v);
  out.insert(out.end(), p, p + 4);
}

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_CODING_CODING_H_
