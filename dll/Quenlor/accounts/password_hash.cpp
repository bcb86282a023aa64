#include "dll/Quenlor/accounts/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "quenlor/error.hpp"

namespace quenlor::accounts {

namespace {

constexpr std::u16string_view kArgon2idPrefix = u"$argon2id$";
constexpr std::u16string_view kArgon2iPrefix = u"$argon2i$";

// What libsodium's PHC strings carry.
constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr size_t kStoredHashBytes = 32;

constexpr Argon2Calls kLibsodiumCalls = {crypto_pwhash_str_alg, crypto_pwhash_str_verify};
std::atomic<const Argon2Calls*> g_calls{&kLibsodiumCalls};

const Argon2Calls& Calls() { return *g_calls.load(std::memory_order_relaxed); }

// A hash at HashPassword's cost of 32 random bytes that were thrown away
// once it was made. Fixed in the source, so that no failed check ever pays
// for making it; a test holds its parameters to kOpsLimit and kMemLimit.
constexpr char kDummyHash[] =
    "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo";

std::string HashUtf8(std::string_view input) {
  char out[crypto_pwhash_STRBYTES] = {};
  if (Calls().hash(out, input.data(), input.size(), kOpsLimit, kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // libsodium fails here only when it cannot get the memory.
    throw std::bad_alloc();
  }
  return std::string(out);
}

// Reads a decimal parameter as libsodium writes it: digits without a
// leading zero, fitting 32 bits.
bool TakeDecimal(std::string_view& text, uint32_t& out) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  out = static_cast<uint32_t>(value);
  text.remove_prefix(digits);
  return true;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// True when `text` is the unpadded standard base64 of exactly `bytes`
// bytes, with the unused low bits of its last digit zero (libsodium's
// decoder refuses anything else).
bool IsBase64Of(std::string_view text, size_t bytes) {
  const size_t digits = (bytes * 8 + 5) / 6;
  if (text.size() != digits) return false;
  for (char c : text) {
    if (Base64Digit(c) < 0) return false;
  }
  const unsigned spare_bits = static_cast<unsigned>(digits * 6 - bytes * 8);
  return (Base64Digit(text.back()) & ((1 << spare_bits) - 1)) == 0;
}

}  // namespace

std::optional<HashParameters> ParsePasswordHash(std::string_view text) {
  HashParameters parameters{};
  if (TakeLiteral(text, "$argon2id$")) {
    parameters.algorithm = HashAlgorithm::kArgon2id;
  } else if (TakeLiteral(text, "$argon2i$")) {
    parameters.algorithm = HashAlgorithm::kArgon2i;
  } else {
    return std::nullopt;
  }
  if (!TakeLiteral(text, "v=19$m=") || !TakeDecimal(text, parameters.memory_kib) || !TakeLiteral(text, ",t=") ||
      !TakeDecimal(text, parameters.passes) || !TakeLiteral(text, ",p=") || !TakeDecimal(text, parameters.lanes) ||
      !TakeLiteral(text, "$")) {
    return std::nullopt;
  }
  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  if (!IsBase64Of(text.substr(0, dollar), kSaltBytes) ||
      !IsBase64Of(text.substr(dollar + 1), kStoredHashBytes)) {
    return std::nullopt;
  }
  return parameters;
}

bool WithinVerifyBounds(const HashParameters& parameters) {
  return parameters.memory_kib >= 8 && parameters.memory_kib <= kMaxVerifyMemoryKib && parameters.passes >= 1 &&
         parameters.passes <= kMaxVerifyPasses && parameters.lanes == 1;
}


bool IsPasswordHash(std::u16string_view stored) {
  return stored.starts_with(kArgon2idPrefix) || stored.starts_with(kArgon2iPrefix);
}

std::u16string HashPassword(std::u16string_view password_form) {
  platform::Secret input;
  if (!platform::Utf16ToUtf8Strict(password_form, input)) {
    throw Error(kErrFail, "the password holds a lone surrogate, which cannot be stored");
  }
  const std::string hash = HashUtf8(input.view());
  return std::u16string(hash.begin(), hash.end());  // the PHC form is ASCII
}

bool VerifyPasswordHash(std::u16string_view stored_hash, std::u16string_view password_form) {
  // A PHC string is ASCII; a text holding anything else is not a usable
  // hash (and must not be narrowed into one).
  std::string hash;
  hash.reserve(stored_hash.size());
  bool ascii = true;
  for (char16_t c : stored_hash) {
    ascii = ascii && c <= 0x7F;
    hash.push_back(static_cast<char>(c));
  }
  const std::optional<HashParameters> parameters = ascii ? ParsePasswordHash(hash) : std::nullopt;
  platform::Secret input;
  if (!parameters || !WithinVerifyBounds(*parameters) || !platform::Utf16ToUtf8Strict(password_form, input)) {
    DummyVerify();
    return false;
  }
  return Calls().verify(hash.c_str(), input.data(), input.size()) == 0;
}

bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b) {
  // Both sides are compared over the longer length (the shorter padded with
  // zeros), and the length difference is folded in at the end, so where
  // they differ, and whether the lengths do, take the same path.
  // Passwords of ordinary length are padded on the stack (a login makes no
  // allocation for them); longer ones on the heap.
  constexpr size_t kOnStack = 128;
  const size_t n = std::max(a.size(), b.size());
  char16_t x_stack[kOnStack], y_stack[kOnStack];
  std::vector<char16_t> x_heap, y_heap;
  char16_t* x = x_stack;
  char16_t* y = y_stack;
  if (n + 1 > kOnStack) {
    x_heap.resize(n + 1);
    y_heap.resize(n + 1);
    x = x_heap.data();
    y = y_heap.data();
  }
  std::fill(x, x + n + 1, u'\0');
  std::fill(y, y + n + 1, u'\0');
  std::copy(a.begin(), a.end(), x);
  std::copy(b.begin(), b.end(), y);
  const bool same_bytes = sodium_memcmp(x, y, (n + 1) * sizeof(char16_t)) == 0;
  const bool same_length = a.size() == b.size();
  sodium_memzero(x, (n + 1) * sizeof(char16_t));
  sodium_memzero(y, (n + 1) * sizeof(char16_t));
  return static_cast<bool>(static_cast<unsigned>(same_bytes) & static_cast<unsigned>(same_length));
}

void DummyVerify() {
  static constexpr char kProbe[] = "not a password";
  // The outcome is known (a mismatch); only the work matters.
  const int rc = Calls().verify(kDummyHash, kProbe, sizeof kProbe - 1);
  (void)rc;
}

std::string_view TEST_DummyHash() { return kDummyHash; }

void TEST_SetArgon2Calls(const Argon2Calls* calls) {
  g_calls.store(calls != nullptr ? calls : &kLibsodiumCalls, std::memory_order_relaxed);
}

}  // namespace quenlor::accounts
