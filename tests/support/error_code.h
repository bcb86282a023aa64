// Test support: what quenlor::Error a piece of code raises.
//
// RaisedError runs `f` and returns the quenlor::Error it raised, or nothing
// when it returned; any other exception passes through for the test to
// report. ErrorCodeOf is its code, 0 when nothing was raised, so that
//   EXPECT_EQ(ErrorCodeOf([&] { set.MoveNext(); }), kErrNoCurrentRecord);
// stands for a try/FAIL/catch/EXPECT block. MessageOf is the words of any
// exception `f` raised, empty when it returned. Uses only the public error
// type; thread-safe as far as `f` is.
#ifndef QUENLOR_TESTS_SUPPORT_ERROR_CODE_H_
#define QUENLOR_TESTS_SUPPORT_ERROR_CODE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "quenlor/error.hpp"

namespace quenlor::testing {

inline std::optional<Error> RaisedError(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

inline int32_t ErrorCodeOf(const std::function<void()>& f) {
  const std::optional<Error> error = RaisedError(f);
  return error ? error->code() : 0;
}

inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_ERROR_CODE_H_
