// A database value as a result set delivers it: Null, an integer, a real
// number, a text of 16-bit code units or raw bytes.
//
// Conversions follow the platform's rules: a number or numeric text converts
// to a 32-bit integer, rounding a fraction to the nearest integer and exact
// halves to the even neighbour; anything else (Null, non-numeric text, bytes,
// a value out of range) raises quenlor::Error. Values are plain data and safe
// to copy between threads.
#ifndef QUENLOR_VALUE_HPP_
#define QUENLOR_VALUE_HPP_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/export.hpp"

namespace quenlor {

class QUENLOR_API Value {
 public:
  enum class Type { kNull, kInteger, kReal, kText, kBlob };

  Value() = default;  // Null
  static Value Integer(int64_t v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value Real(double v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value Text(std::u16string v) {
    return Value(Storage(std::in_place_index<3>, std::move(v)));
  }
  static Value Blob(std::vector<uint8_t> v) {
    return Value(Storage(std::in_place_index<4>, std::move(v)));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // Direct access. REQUIRES: type() is the matching type.
  int64_t integer() const { return std::get<1>(v_); }
  double real() const { return std::get<2>(v_); }
  const std::u16string& text() const { return std::get<3>(v_); }
  const std::vector<uint8_t>& blob() const { return std::get<4>(v_); }

  // Text form: a text as it is, an integer or real as decimal text.
  // Throws quenlor::Error (kErrTypeMismatch) for Null and bytes.
  std::u16string ToText() const;
  // 32-bit integer form, halves to even. Throws quenlor::Error:
  // kErrTypeMismatch for Null, bytes or non-numeric text; kErrOverflow for a
  // number outside the 32-bit range.
  int32_t ToInt32() const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  using Storage =
      std::variant<std::monostate, int64_t, double, std::u16string, std::vector<uint8_t>>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace quenlor

#endif  // QUENLOR_VALUE_HPP_
