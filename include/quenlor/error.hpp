// Errors raised below the component boundary.
//
// The data layer and CharToDBCSExt raise quenlor::Error, which carries an
// HRESULT-style code and the platform's description text. Run-time errors of
// the component sit in the control facility: error number N is 0x800A0000|N.
// The account operations catch every Error and turn it into their failure
// value; only CharToDBCSExt lets one reach its caller.
#ifndef QUENLOR_ERROR_HPP_
#define QUENLOR_ERROR_HPP_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "quenlor/export.hpp"

namespace quenlor {

// Codes of the run-time errors that Quenlor raises.
inline constexpr int32_t kErrOverflow = static_cast<int32_t>(0x800A0006);          // 6
inline constexpr int32_t kErrSubscriptOutOfRange = static_cast<int32_t>(0x800A0009);  // 9
inline constexpr int32_t kErrNoCurrentRecord = static_cast<int32_t>(0x800A0BCD);   // 3021
inline constexpr int32_t kErrItemNotFound = static_cast<int32_t>(0x800A0CC1);      // 3265
inline constexpr int32_t kErrObjectClosed = static_cast<int32_t>(0x800A0E78);      // 3704
inline constexpr int32_t kErrObjectOpen = static_cast<int32_t>(0x800A0E79);        // 3705
inline constexpr int32_t kErrTypeMismatch = static_cast<int32_t>(0x800A000D);      // 13
// Generic failure of the data layer (provider, open, SQL); the description
// says which.
inline constexpr int32_t kErrFail = static_cast<int32_t>(0x80004005);

class QUENLOR_API Error : public std::runtime_error {
 public:
  Error(int32_t code, const std::string& description)
      : std::runtime_error(description), code_(code) {}

  // The HRESULT-style code (for example kErrOverflow).
  int32_t code() const noexcept { return code_; }
  // The description text ("Overflow", "Subscript out of range", ...).
  const char* description() const noexcept { return what(); }

 private:
  int32_t code_;
};

}  // namespace quenlor

#endif  // QUENLOR_ERROR_HPP_
