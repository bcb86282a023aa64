// Password hashes for the xStr1 column.
//
// New passwords are stored as Argon2id hashes in libsodium's PHC string form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), at kOpsLimit passes over
// kMemLimit bytes: OWASP's minimum cost. The hashed input is the UTF-8 form
// of the stored password form (CharToDBCS of the password), so a NUL code
// unit is part of it.
//
// A stored value that starts with "$argon2id$" or "$argon2i$" is a hash and is
// verified by libsodium; anything else is a legacy clear-text form, compared
// in constant time. DummyVerify costs one verification against a hash of the
// same cost made once per process, for paths that must take as long as a
// real check.
//
// All functions are thread-safe. REQUIRES: sodium_init() has succeeded.
#ifndef QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_
#define QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::accounts {

inline constexpr unsigned long long kOpsLimit = 2;
inline constexpr size_t kMemLimit = 19u * 1024u * 1024u;

// True when a stored xStr1 value is a hash rather than a legacy clear form.
bool IsPasswordHash(std::u16string_view stored);

// The hash of a password form (UTF-16; hashed as UTF-8). Throws
// std::bad_alloc when libsodium cannot get the memory, quenlor::Error when
// the text cannot be represented in UTF-8 (a lone surrogate).
std::u16string HashPassword(std::u16string_view password_form);

// Verifies a password form against a stored hash. False for a wrong
// password, a malformed hash, or a password holding a lone surrogate.
bool VerifyPasswordHash(std::u16string_view stored_hash, std::u16string_view password_form);

// Compares two texts in time that depends on their lengths only, not on
// where they differ.
bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b);

// One verification of the dummy hash, for the timing of failed checks.
void DummyVerify();

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_
