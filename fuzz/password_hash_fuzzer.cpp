// Fuzz target: the reader of stored password hashes.
//
// Any text gives parameters or nothing, the same both times. What it
// accepts is a PHC string that libsodium decodes too (so a verification of
// it is never one that fails at once), and whose parameter part reads back
// as the text it came from. Verifying a stored value hands libsodium that
// value only when it parses within the verify bounds, and the dummy hash
// otherwise, exactly once either way; the libsodium calls are replaced by a
// recorder, so no input costs a real Argon2 run.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dll/Quenlor/accounts/password_hash.h"

namespace {

using quenlor::accounts::HashAlgorithm;
using quenlor::accounts::HashParameters;
using quenlor::accounts::ParsePasswordHash;

int g_verifications = 0;
std::string g_verified;

int RecordHash(char[], const char*, unsigned long long, unsigned long long, size_t, int) { return -1; }
int RecordVerify(const char* hash, const char*, unsigned long long) {
  ++g_verifications;
  g_verified = hash;
  return -1;
}
constexpr quenlor::accounts::Argon2Calls kRecorder = {RecordHash, RecordVerify};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool Same(const HashParameters& a, const HashParameters& b) {
  return a.algorithm == b.algorithm && a.memory_kib == b.memory_kib && a.passes == b.passes && a.lanes == b.lanes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (sodium_init() < 0) Fail("sodium_init failed");
    quenlor::accounts::TEST_SetArgon2Calls(&kRecorder);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto first = ParsePasswordHash(text);
  const auto second = ParsePasswordHash(text);
  if (first.has_value() != second.has_value() || (first && !Same(*first, *second))) {
    Fail("reading the same hash twice gave different results");
  }
  if (first) {
    const bool id = first->algorithm == HashAlgorithm::kArgon2id;
    const std::string head = std::string(id ? "$argon2id$" : "$argon2i$") + "v=19$m=" + std::to_string(first->memory_kib) +
                             ",t=" + std::to_string(first->passes) + ",p=" + std::to_string(first->lanes) + "$";
    if (!text.starts_with(head)) Fail("the parameters read do not spell the text they came from");
    // Decoding only: needs_rehash runs no hash. It answers -1 for a string
    // libsodium cannot use.
    const int decoded = id ? crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), 2, 19u << 20)
                           : crypto_pwhash_argon2i_str_needs_rehash(text.c_str(), 3, 19u << 20);
    if (decoded == -1 && quenlor::accounts::WithinVerifyBounds(*first)) {
      Fail("an accepted hash is one libsodium refuses to decode");
    }
  }

  // Bytes widened one to one keep text-shaped inputs readable; a leading
  // 0xFF byte asks for UTF-16LE code units instead.
  std::u16string stored;
  if (size > 0 && data[0] == 0xFF) {
    for (size_t i = 1; i + 1 < size; i += 2) stored.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    for (size_t i = 0; i < size; ++i) stored.push_back(data[i]);
  }
  g_verifications = 0;
  (void)quenlor::accounts::VerifyPasswordHash(stored, u"pw");
  if (g_verifications != 1) Fail("a verification did not cost exactly one Argon2 run");
  bool ascii = true;
  for (char16_t c : stored) ascii = ascii && c <= 0x7F;
  const std::string narrow(stored.begin(), stored.end());
  const auto parsed = ascii ? ParsePasswordHash(narrow) : std::nullopt;
  const bool usable = parsed && quenlor::accounts::WithinVerifyBounds(*parsed);
  const std::string expected = usable ? narrow : std::string(quenlor::accounts::TEST_DummyHash());
  if (g_verified != expected) Fail("a hash outside the bounds, or not a hash, reached libsodium");
  return 0;
}
