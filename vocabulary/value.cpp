#include "quenlor/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "quenlor/error.hpp"

namespace quenlor {

namespace {

constexpr char kTypeMismatch[] = "Type mismatch";
constexpr char kOverflow[] = "Overflow";

[[noreturn]] void RaiseTypeMismatch() { throw Error(kErrTypeMismatch, kTypeMismatch); }
[[noreturn]] void RaiseOverflow() { throw Error(kErrOverflow, kOverflow); }

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Round to nearest, exact halves to the even neighbour, independent of the
// caller's floating-point rounding mode.
int32_t RoundToInt32(double d) {
  if (std::isnan(d)) RaiseOverflow();
  double r = std::floor(d);
  const double diff = d - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r < -2147483648.0 || r > 2147483647.0) RaiseOverflow();
  return static_cast<int32_t>(r);
}

// "&H1F" style hexadecimal text: up to 8 significant digits, read as a
// 32-bit pattern; leading zeros count for nothing.
int32_t ParseHex(std::u16string_view digits) {
  std::string ascii;
  ascii.reserve(digits.size());
  for (char16_t c : digits) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  uint32_t value = 0;
  const char* end = ascii.data() + ascii.size();
  const auto [stop, error] = std::from_chars(ascii.data(), end, value, 16);
  // Too many digits is an overflow even where something else follows them.
  if (error == std::errc::result_out_of_range) RaiseOverflow();
  if (error != std::errc() || stop != end) RaiseTypeMismatch();
  return static_cast<int32_t>(value);
}

// A decimal number: optional sign, digits with an optional fraction, an
// optional exponent. Nothing else (no "inf", no "nan", no "0x").
int32_t ParseDecimal(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  size_t i = 0;
  auto at = [&](size_t k) -> char16_t { return k < text.size() ? text[k] : u'\0'; };
  if (at(i) == u'+' || at(i) == u'-') ascii.push_back(static_cast<char>(text[i++]));
  size_t mantissa_digits = 0;
  while (at(i) >= u'0' && at(i) <= u'9') ascii.push_back(static_cast<char>(text[i++])), ++mantissa_digits;
  if (at(i) == u'.') {
    ascii.push_back('.');
    ++i;
    while (at(i) >= u'0' && at(i) <= u'9') ascii.push_back(static_cast<char>(text[i++])), ++mantissa_digits;
  }
  if (mantissa_digits == 0) RaiseTypeMismatch();
  if (at(i) == u'e' || at(i) == u'E') {
    ascii.push_back('e');
    ++i;
    if (at(i) == u'+' || at(i) == u'-') ascii.push_back(static_cast<char>(text[i++]));
    size_t exponent_digits = 0;
    while (at(i) >= u'0' && at(i) <= u'9') ascii.push_back(static_cast<char>(text[i++])), ++exponent_digits;
    if (exponent_digits == 0) RaiseTypeMismatch();
  }
  if (i != text.size()) RaiseTypeMismatch();

  const char* first = ascii.data();
  const char* last = ascii.data() + ascii.size();
  // from_chars takes no leading '+'.
  if (*first == '+') ++first;
  // One reading for every form: an integer text in the 32-bit range is a
  // double exactly (from_chars rounds correctly), and one beyond it
  // overflows there as well.
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large overflows; too small (an underflow) is zero.
    const size_t e = ascii.find('e');
    if (e != std::string::npos && ascii[e + 1] == '-') return 0;
    RaiseOverflow();
  }
  if (ec != std::errc() || end != last) RaiseTypeMismatch();
  return RoundToInt32(d);
}

}  // namespace

std::u16string Value::ToText() const {
  switch (type()) {
    case Type::kText:
      return text();
    case Type::kInteger:
      return Widen(std::to_string(integer()));
    case Type::kReal: {
      const double d = real();
      if (std::isnan(d)) return u"NaN";
      if (std::isinf(d)) return d > 0 ? u"Infinity" : u"-Infinity";
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      if (ec != std::errc()) RaiseOverflow();
      return Widen(std::string_view(buffer, static_cast<size_t>(end - buffer)));
    }
    case Type::kNull:
    case Type::kBlob:
      break;
  }
  RaiseTypeMismatch();
}

int32_t Value::ToInt32() const {
  switch (type()) {
    case Type::kInteger: {
      const int64_t n = integer();
      if (n < INT32_MIN || n > INT32_MAX) RaiseOverflow();
      return static_cast<int32_t>(n);
    }
    case Type::kReal:
      return RoundToInt32(real());
    case Type::kText: {
      std::u16string_view t = text();
      while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
      while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
      if (t.size() >= 2 && t[0] == u'&' && (t[1] == u'h' || t[1] == u'H')) return ParseHex(t.substr(2));
      return ParseDecimal(t);
    }
    case Type::kNull:
    case Type::kBlob:
      break;
  }
  RaiseTypeMismatch();
}

}  // namespace quenlor
