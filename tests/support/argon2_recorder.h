// Test support: records what reaches libsodium's Argon2 calls, so that a
// test counts verifications instead of timing them.
//
// While a RecordedArgon2 lives, every hash and verification of the
// component goes through it. A verification of a string named in real()
// (or of a hash this recorder made) runs in libsodium; any other fails at
// once, so that a planted cost is never paid by the test. Not thread-safe;
// one recorder at a time.
#ifndef QUENLOR_TESTS_SUPPORT_ARGON2_RECORDER_H_
#define QUENLOR_TESTS_SUPPORT_ARGON2_RECORDER_H_

#include <sodium.h>

#include <string>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"

namespace quenlor::testing {

class RecordedArgon2 {
 public:
  RecordedArgon2() {
    State() = {};
    State().real.emplace_back(accounts::TEST_DummyHash());
    accounts::TEST_SetArgon2Calls(&kCalls);
  }
  RecordedArgon2(const RecordedArgon2&) = delete;
  RecordedArgon2& operator=(const RecordedArgon2&) = delete;
  ~RecordedArgon2() { accounts::TEST_SetArgon2Calls(nullptr); }

  // The hashes whose verification runs for real.
  std::vector<std::string>& real() { return State().real; }
  // Every hash string handed to a verification, in order.
  std::vector<std::string>& verified() { return State().verified; }
  // How many hashes were made.
  int hashed() const { return State().hashed; }

 private:
  struct Record {
    std::vector<std::string> real, verified;
    int hashed = 0;
  };
  static Record& State() {
    static Record record;
    return record;
  }
  static int Hash(char out[], const char* password, unsigned long long length, unsigned long long ops, size_t mem,
                  int algorithm) {
    ++State().hashed;
    const int rc = crypto_pwhash_str_alg(out, password, length, ops, mem, algorithm);
    if (rc == 0) State().real.emplace_back(out);
    return rc;
  }
  static int Verify(const char* hash, const char* password, unsigned long long length) {
    State().verified.emplace_back(hash);
    for (const std::string& r : State().real) {
      if (r == hash) return crypto_pwhash_str_verify(hash, password, length);
    }
    return -1;
  }
  static constexpr accounts::Argon2Calls kCalls = {Hash, Verify};
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_ARGON2_RECORDER_H_
