#include "dll/Quenlor/accounts/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "quenlor/error.hpp"

namespace quenlor::accounts {

namespace {

constexpr std::u16string_view kArgon2idPrefix = u"$argon2id$";
constexpr std::u16string_view kArgon2iPrefix = u"$argon2i$";

// Wipes a UTF-8 copy of a password when it goes away.
struct SecretUtf8 {
  std::string text;
  SecretUtf8() = default;
  SecretUtf8(const SecretUtf8&) = delete;
  SecretUtf8& operator=(const SecretUtf8&) = delete;
  ~SecretUtf8() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

std::string HashUtf8(const std::string& input) {
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, input.data(), input.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // libsodium fails here only when it cannot get the memory.
    throw std::bad_alloc();
  }
  return std::string(out);
}

const std::string& DummyHash() {
  static const std::string* hash = [] {
    unsigned char noise[16];
    randombytes_buf(noise, sizeof noise);
    return new std::string(HashUtf8(std::string(reinterpret_cast<const char*>(noise), sizeof noise)));
  }();
  return *hash;
}

}  // namespace

bool IsPasswordHash(std::u16string_view stored) {
  return stored.starts_with(kArgon2idPrefix) || stored.starts_with(kArgon2iPrefix);
}

std::u16string HashPassword(std::u16string_view password_form) {
  SecretUtf8 input;
  if (!platform::Utf16ToUtf8Strict(password_form, input.text)) {
    throw Error(kErrFail, "the password holds a lone surrogate, which cannot be stored");
  }
  const std::string hash = HashUtf8(input.text);
  return std::u16string(hash.begin(), hash.end());  // the PHC form is ASCII
}

bool VerifyPasswordHash(std::u16string_view stored_hash, std::u16string_view password_form) {
  std::string hash;
  hash.reserve(stored_hash.size());
  for (char16_t c : stored_hash) {
    // A PHC string is ASCII without NULs; anything else is not a usable hash.
    if (c == 0 || c > 0x7F) {
      DummyVerify();
      return false;
    }
    hash.push_back(static_cast<char>(c));
  }
  SecretUtf8 input;
  if (!platform::Utf16ToUtf8Strict(password_form, input.text)) {
    DummyVerify();
    return false;
  }
  return crypto_pwhash_str_verify(hash.c_str(), input.text.data(), input.text.size()) == 0;
}

bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b) {
  // Both sides are compared over the longer length (the shorter padded with
  // zeros), and the length difference is folded in at the end, so where
  // they differ, and whether the lengths do, take the same path.
  const size_t n = std::max(a.size(), b.size());
  std::vector<char16_t> x(n + 1, 0), y(n + 1, 0);
  std::copy(a.begin(), a.end(), x.begin());
  std::copy(b.begin(), b.end(), y.begin());
  const bool same_bytes = sodium_memcmp(x.data(), y.data(), (n + 1) * sizeof(char16_t)) == 0;
  const bool same_length = a.size() == b.size();
  sodium_memzero(x.data(), x.size() * sizeof(char16_t));
  sodium_memzero(y.data(), y.size() * sizeof(char16_t));
  return static_cast<bool>(static_cast<unsigned>(same_bytes) & static_cast<unsigned>(same_length));
}

void DummyVerify() {
  static constexpr char kProbe[] = "not a password";
  // The outcome is known (a mismatch); only the work matters.
  const int rc = crypto_pwhash_str_verify(DummyHash().c_str(), kProbe, sizeof kProbe - 1);
  (void)rc;
}

}  // namespace quenlor::accounts
