// Password hashes for the xStr1 column.
//
// New passwords are stored as Argon2id hashes in libsodium's PHC string form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), at kOpsLimit passes over
// kMemLimit bytes: OWASP's minimum cost. The hashed input is the UTF-8 form
// of the stored password form (CharToDBCS of the password), so a NUL code
// unit is part of it.
//
// A stored value that starts with "$argon2id$" or "$argon2i$" is a hash;
// anything else is a legacy clear-text form, compared in constant time. A
// stored hash is read first (ParsePasswordHash) and handed to libsodium only
// when it has exactly the form libsodium writes and parameters within the
// verify bounds, because a planted row could otherwise make one login
// allocate gigabytes or hash for hours. A hash refused that way, or one that
// does not parse, costs one dummy verification instead, so that it answers
// as slowly as a wrong password. DummyVerify verifies against a fixed hash of
// the same cost as HashPassword's, made when this file was written, so every
// failed check costs exactly one verification, the first in a process too.
//
// All functions are thread-safe. REQUIRES: sodium_init() has succeeded.
#ifndef QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_
#define QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::accounts {

inline constexpr unsigned long long kOpsLimit = 2;
inline constexpr size_t kMemLimit = 19u * 1024u * 1024u;

// The most that verifying one stored hash may cost. Memory is in KiB, as
// the PHC string counts it.
inline constexpr uint32_t kMaxVerifyMemoryKib = 256u * 1024u;
inline constexpr uint32_t kMaxVerifyPasses = 16;

enum class HashAlgorithm { kArgon2id, kArgon2i };

// The parameters of a stored hash.
struct HashParameters {
  HashAlgorithm algorithm;
  uint32_t memory_kib;  // m
  uint32_t passes;      // t
  uint32_t lanes;       // p
};

// Reads a hash in exactly the PHC form libsodium writes:
// "$argon2id$" or "$argon2i$", "v=19$", "m=M,t=T,p=P$" (decimal, no sign, no
// leading zero, each fitting 32 bits), then the 16-byte salt and the 32-byte
// hash in unpadded standard base64 (22 and 43 characters, unused low bits
// zero) separated by "$", and nothing after. Nothing for any other text.
std::optional<HashParameters> ParsePasswordHash(std::string_view text);

// True when a hash with these parameters may be verified: 8 KiB to
// kMaxVerifyMemoryKib of memory, 1 to kMaxVerifyPasses passes, one lane.
bool WithinVerifyBounds(const HashParameters& parameters);

// True when a stored xStr1 value is a hash rather than a legacy clear form.
bool IsPasswordHash(std::u16string_view stored);

// The hash of a password form (UTF-16; hashed as UTF-8). Throws
// std::bad_alloc when libsodium cannot get the memory, quenlor::Error when
// the text cannot be represented in UTF-8 (a lone surrogate).
std::u16string HashPassword(std::u16string_view password_form);

// Verifies a password form against a stored hash. False for a wrong
// password, a malformed hash, a hash outside the verify bounds, or a
// password holding a lone surrogate; each of these costs one verification.
bool VerifyPasswordHash(std::u16string_view stored_hash, std::u16string_view password_form);

// Compares two texts in time that depends on their lengths only, not on
// where they differ.
bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b);

// One verification of the dummy hash, for the timing of failed checks.
void DummyVerify();

// The fixed hash DummyVerify checks against. For tests.
std::string_view TEST_DummyHash();

// The libsodium calls that hash and verify, replaceable by a test that
// counts or inspects them instead of timing them. Null restores libsodium's.
// Not thread-safe against checks running meanwhile.
struct Argon2Calls {
  int (*hash)(char out[], const char* password, unsigned long long length, unsigned long long ops_limit,
              size_t mem_limit, int algorithm);
  int (*verify)(const char* hash, const char* password, unsigned long long length);
};
void TEST_SetArgon2Calls(const Argon2Calls* calls);

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_PASSWORD_HASH_H_
