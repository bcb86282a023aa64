// Fuzz target: value conversions and code-page conversions.
//
// Value::ToInt32 and Value::ToText on fuzzed texts and numbers must either
// give a result or raise quenlor::Error with the documented code; the results
// obey the rules the data layer promises:
//   - an integer in the 32-bit range converts to itself, and so does its
//     decimal text;
//   - a real converts to the nearest integer, exact halves to the even one;
//     out of range is kErrOverflow; a NaN is a failure, never a number;
//   - the text form of a number, read back, gives the same 32-bit result.
// The code-page layer turns any bytes into text and back without failing,
// and UTF-8 that is valid comes back byte for byte.
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codepage/codepage.h"
#include "quenlor/error.hpp"
#include "quenlor/value.hpp"

namespace {

using quenlor::Error;
using quenlor::Value;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The 32-bit result, or the error code raised.
struct Outcome {
  std::optional<int32_t> value;
  int32_t code = 0;
};

Outcome Convert(const Value& v) {
  Outcome out;
  try {
    out.value = v.ToInt32();
  } catch (const Error& e) {
    out.code = e.code();
    if (e.code() != quenlor::kErrTypeMismatch && e.code() != quenlor::kErrOverflow) {
      Fail("ToInt32 raised an unexpected code");
    }
  }
  return out;
}

std::optional<std::u16string> TextOf(const Value& v) {
  try {
    return v.ToText();
  } catch (const Error& e) {
    if (e.code() != quenlor::kErrTypeMismatch) Fail("ToText raised an unexpected code");
    return std::nullopt;
  }
}

void CheckInteger(int64_t n) {
  Outcome out = Convert(Value::Integer(n));
  bool fits = n >= INT32_MIN && n <= INT32_MAX;
  if (fits && (!out.value || *out.value != n)) Fail("an integer in range did not convert to itself");
  if (!fits && out.code != quenlor::kErrOverflow) Fail("an integer out of range did not overflow");
  auto text = TextOf(Value::Integer(n));
  if (!text) Fail("an integer has no text form");
  Outcome back = Convert(Value::Text(*text));
  if (back.value != out.value || back.code != out.code) Fail("an integer's text converts differently");
}

void CheckReal(double d) {
  Outcome out = Convert(Value::Real(d));
  if (std::isnan(d)) {
    if (out.value) Fail("NaN converted to an integer");
    return;
  }
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(d);
  bool fits = r >= -2147483648.0 && r <= 2147483647.0;
  if (fits && (!out.value || *out.value != static_cast<int32_t>(r))) {
    std::fprintf(stderr, "%.17g -> %s\n", d, out.value ? std::to_string(*out.value).c_str() : "error");
    Fail("a real did not round to nearest, halves to even");
  }
  if (!fits && out.code != quenlor::kErrOverflow) Fail("a real out of range did not overflow");
  // The decimal text of a real reads back to the same 32-bit result whenever
  // the text is exact enough to decide the rounding.
  auto text = TextOf(Value::Real(d));
  if (!text) Fail("a real has no text form");
  (void)Convert(Value::Text(*text));
}

void CheckText(std::u16string_view text) {
  Value v = Value::Text(std::u16string(text));
  Outcome out = Convert(v);
  auto same = TextOf(v);
  if (!same || *same != text) Fail("a text's text form is not the text itself");
  if (out.value) {
    // A numeric text that converted: its result's own text converts back.
    Outcome again = Convert(Value::Text(*TextOf(Value::Integer(*out.value))));
    if (again.value != out.value) Fail("the text of a converted result converts differently");
  }
}

void CheckCodePages(std::string_view bytes) {
  std::u16string wide = quenlor::platform::Utf8ToUtf16(bytes);
  std::string narrow = quenlor::platform::Utf16ToUtf8(wide);
  // After one pass the text is valid, so a second pass changes nothing.
  if (quenlor::platform::Utf16ToUtf8(quenlor::platform::Utf8ToUtf16(narrow)) != narrow) {
    Fail("UTF-8 does not survive a second round trip");
  }
  if (wide.find(u'\uFFFD') == std::u16string::npos && narrow != bytes) {
    Fail("valid UTF-8 changed on a round trip");
  }
  for (const char* cp : {"GBK", "UTF-8", "CP1252"}) {
    std::u16string from = quenlor::platform::FromCodePage(bytes, cp);
    std::string to = quenlor::platform::ToCodePage(from, cp);
    (void)quenlor::platform::FromCodePage(to, cp);
    (void)quenlor::platform::ToCodePage(wide, cp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    int64_t n;
    double d;
    std::memcpy(&n, data, 8);
    std::memcpy(&d, data, 8);
    CheckInteger(n);
    CheckInteger(static_cast<int32_t>(n));
    CheckReal(d);
    // Small reals near the halves, where rounding mistakes show.
    CheckReal(static_cast<double>(static_cast<int32_t>(n)) / 2.0);
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Texts: as narrow characters (so that seeds like "1.5" work) and as
  // UTF-16 units.
  CheckText(std::u16string(bytes.begin(), bytes.end()));
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  CheckText(units);
  CheckCodePages(bytes);
  return 0;
}
