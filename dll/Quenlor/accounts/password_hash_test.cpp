/*
 * Pins down which stored texts count as hashes, how costly they may be, and what a check hands to
 * libsodium. The first test covers the text form alone, the second the limits on parsed
 * parameters, and the third compares the fixed dummy hash with a freshly made one. The last runs
 * whole checks with a recorder in place and looks at the hashes that reached verification, so it
 * needs no timing. The constants and helpers build texts that stay close to a real hash, so that a
 * refusal comes from the intended deviation.
 */
#include "dll/Quenlor/accounts/password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tests/support/argon2_recorder.h"

namespace quenlor::accounts {
namespace {

using quenlor::testing::RecordedArgon2;

// Made by libsodium (crypto_pwhash_str_alg and crypto_pwhash_argon2i_str).
constexpr char kArgon2id[] =
    "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo";
constexpr char kArgon2i[] =
    "$argon2i$v=19$m=8192,t=3,p=1$Ph7b2On0S820kwp7cXxWCA$wTpueWmTvVbXC9cbsiDFErov7lq20vWjtB6YASNH6yo";
// The tail of kArgon2id. The parser reads text and computes no hash, so the tail may follow
// parameters it was not made with.
constexpr char kSaltAndHash[] = "$VuoMAIpmSaTuGtl6U/YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo";

// WithParameters("m=19456,t=2,p=1") gives kArgon2id itself.
std::string WithParameters(const std::string& parameters) { return "$argon2id$v=19$" + parameters + kSaltAndHash; }

// Widens char by char, which is right for ASCII only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(PasswordHashTest, ParsesExactlyTheFormLibsodiumWrites) {
  auto id = ParsePasswordHash(kArgon2id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->algorithm, HashAlgorithm::kArgon2id);
  EXPECT_EQ(id->memory_kib, 19456u);
  EXPECT_EQ(id->passes, 2u);
  EXPECT_EQ(id->lanes, 1u);
  auto i = ParsePasswordHash(kArgon2i);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->algorithm, HashAlgorithm::kArgon2i);
  EXPECT_EQ(i->memory_kib, 8192u);
  EXPECT_EQ(i->passes, 3u);
  // The largest 32-bit number parses in each field: the parser judges form, WithinVerifyBounds
  // judges cost. One more, 4294967296, is refused below.
  EXPECT_TRUE(ParsePasswordHash(WithParameters("m=4294967295,t=4294967295,p=4294967295")));

  const std::string id_text = kArgon2id;
  // The low-bit cases rest on base64 digits carrying 6 bits: 22 digits hold 132 bits for a 128-bit
  // salt, leaving 4 unused, and 43 hold 258 for a 256-bit hash, leaving 2. The last text has the
  // right length, 97, but a NUL as its final digit; the explicit length keeps that NUL in the
  // string.
  const std::string refused[] = {
      "",
      "$argon2id$",
      "$argon2d$v=19$m=19456,t=2,p=1" + std::string(kSaltAndHash),
      "$ARGON2ID$v=19$m=19456,t=2,p=1" + std::string(kSaltAndHash),
      "$argon2id$m=19456,t=2,p=1" + std::string(kSaltAndHash),  // no version
      "$argon2id$v=16$m=19456,t=2,p=1" + std::string(kSaltAndHash),
      WithParameters("m=019456,t=2,p=1"),
      WithParameters("m=4294967296,t=2,p=1"),
      WithParameters("m=99999999999999999999,t=2,p=1"),
      WithParameters("m=-1,t=2,p=1"),
      WithParameters("m=+19456,t=2,p=1"),
      WithParameters("m=,t=2,p=1"),
      WithParameters("t=2,m=19456,p=1"),
      WithParameters("m=19456,t=2"),
      WithParameters("m=19456,t=2,p=1,data=x"),
      WithParameters("m=19456, t=2,p=1"),
      id_text + "$",
      id_text + "=",
      id_text + "x",
      id_text.substr(0, id_text.size() - 1),
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUc$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo",
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcwA$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo",
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw==$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo",
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U-YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFo",
      // Unused low bits set in the last digit of the salt, then of the hash.
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcx$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFp",
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfFp",
      "$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw",
      std::string("$argon2id$v=19$m=19456,t=2,p=1$VuoMAIpmSaTuGtl6U/YUcw$V4PLPFVqlnWPA0Hs55VRN6MgO10F4HsG+ry+YhAAfF\0", 97),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ParsePasswordHash(text)) << text;
  }
}

TEST(PasswordHashTest, BoundsKeepOneVerificationCheap) {
  struct Case {
    uint32_t memory_kib, passes, lanes;
    bool within;
  };
  // Each limit is tried at its edge and one step beyond: 262144 and 262145 KiB, 16 and 17 passes,
  // 8 and 7 KiB. Zero passes and zero lanes are refused too.
  const Case cases[] = {
      {19456, 2, 1, true},       {8, 1, 1, true},           {262144, 16, 1, true},
      {262145, 2, 1, false},     {4194304, 2, 1, false},    {19456, 17, 1, false},
      {19456, 4294967295u, 1, false}, {7, 2, 1, false},     {19456, 0, 1, false},
      {19456, 2, 2, false},      {19456, 2, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinVerifyBounds({HashAlgorithm::kArgon2id, c.memory_kib, c.passes, c.lanes}), c.within)
        << c.memory_kib << "," << c.passes << "," << c.lanes;
  }
}

TEST(PasswordHashTest, TheDummyHashCostsWhatARealHashCosts) {
  const std::u16string stored = HashPassword(u"pw");
  std::string narrow(stored.begin(), stored.end());
  auto real = ParsePasswordHash(narrow);
  ASSERT_TRUE(real) << narrow;
  EXPECT_TRUE(WithinVerifyBounds(*real));
  // kMemLimit is in bytes and the parsed value in KiB: 19 * 1024 * 1024 / 1024 = 19456.
  EXPECT_EQ(real->memory_kib, kMemLimit / 1024);
  EXPECT_EQ(real->passes, kOpsLimit);

  // The dummy is a fixed text, so it does not follow a change of kOpsLimit or kMemLimit; these
  // comparisons fail until it is made anew.
  auto dummy = ParsePasswordHash(TEST_DummyHash());
  ASSERT_TRUE(dummy);
  EXPECT_EQ(dummy->algorithm, real->algorithm);
  EXPECT_EQ(dummy->memory_kib, real->memory_kib);
  EXPECT_EQ(dummy->passes, real->passes);
  EXPECT_EQ(dummy->lanes, real->lanes);
}

// What reaches libsodium for each stored value: a usable hash is verified
// as it is; anything else costs exactly one verification of the dummy hash
// and nothing more, in a process that never failed a check before.
TEST(PasswordHashTest, EveryRefusedHashCostsOneDummyVerification) {
  // Hashed before the recorder exists, so the zero expected of hashed() at the end concerns the
  // checks alone.
  const std::u16string good = HashPassword(u"pw");
  const std::string good_text(good.begin(), good.end());
  RecordedArgon2 recorded;
  recorded.real().push_back(good_text);

  EXPECT_TRUE(VerifyPasswordHash(good, u"pw"));
  EXPECT_FALSE(VerifyPasswordHash(good, u"wrong"));
  EXPECT_FALSE(VerifyPasswordHash(good, u"lone \xD800"));
  // The right and the wrong password both reach the stored hash. The lone surrogate has no UTF-8
  // form to verify, so the dummy takes its place.
  EXPECT_EQ(recorded.verified(), (std::vector<std::string>{good_text, good_text, std::string(TEST_DummyHash())}));

  // The first three parse but break a bound (memory, passes, lanes); the others do not have the
  // form at all.
  const std::u16string planted[] = {
      Wide(WithParameters("m=4194304,t=2,p=1")),
      Wide(WithParameters("m=19456,t=4294967295,p=1")),
      Wide(WithParameters("m=19456,t=2,p=4")),
      u"$argon2id$not a hash",
      u"$argon2i$",
      Wide(kArgon2id) + u"\u0124",
      // Narrowed, U+0124 would read as '$' and U+0176 as 'v'.
      u"\u0124argon2id\u0124\u0176=19$m=19456,t=2,p=1" + Wide(kSaltAndHash),
  };
  for (const std::u16string& stored : planted) {
    // Cleared for each value, so that a missing or second verification cannot hide in the total.
    recorded.verified().clear();
    EXPECT_FALSE(VerifyPasswordHash(stored, u"pw"));
    EXPECT_EQ(recorded.verified(), std::vector<std::string>{std::string(TEST_DummyHash())});
  }
  EXPECT_EQ(recorded.hashed(), 0) << "a failed check made a hash";
}

}  // namespace
}  // namespace quenlor::accounts
