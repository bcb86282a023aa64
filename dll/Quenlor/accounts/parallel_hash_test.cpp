/*
 * Runs ParallelHasher with real hashes and checks results through VerifyPasswordHash, since salted
 * hashes cannot be compared with fixed texts. The cases cover order and hand-over, the extremes of
 * input size, and errors from a worker and from a callback.
 */
#include "dll/Quenlor/accounts/parallel_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"

namespace quenlor::accounts {
namespace {

std::vector<std::u16string> Forms(size_t n) {
  std::vector<std::u16string> forms;
  // Each form has its own length ("pw", "pwx", "pwxx"), so a hash stored at the wrong index fails
  // verification.
  for (size_t i = 0; i < n; ++i) forms.push_back(u"pw" + std::u16string(i, u'x'));
  return forms;
}

TEST(ParallelHasherTest, HashesEachFormInOrderAndHandsEachOverOnce) {
  const std::vector<std::u16string> forms = Forms(13);
  ParallelHasher hasher(4);
  // Needs no lock, because both callbacks run on the calling thread.
  std::vector<int> handed(forms.size(), 0);
  size_t last_done = 0;
  size_t batches = 0;
  const std::vector<std::u16string> hashes = hasher.HashAll(
      forms, [&](size_t done, size_t total) {
        EXPECT_EQ(total, forms.size());
        EXPECT_GE(done, last_done);
        last_done = done;
      },
      [&](const std::vector<size_t>& finished, const std::vector<std::u16string>& so_far) {
        ++batches;
        for (size_t i : finished) {
          ++handed.at(i);
          EXPECT_TRUE(VerifyPasswordHash(so_far[i], forms[i]));
        }
      },
      3);
  EXPECT_EQ(last_done, forms.size());
  // The exact number depends on timing. Hand-overs before the last hold at least 3 hashes, so 13
  // forms give at most five.
  EXPECT_GE(batches, 2u);
  EXPECT_TRUE(std::all_of(handed.begin(), handed.end(), [](int n) { return n == 1; }));
  ASSERT_EQ(hashes.size(), forms.size());
  for (size_t i = 0; i < forms.size(); ++i) EXPECT_TRUE(VerifyPasswordHash(hashes[i], forms[i]));
}

TEST(ParallelHasherTest, NothingToHashAndMoreWorkersThanForms) {
  ParallelHasher hasher(8);
  // The null progress callback is skipped, and zero forms count as finished from the start.
  EXPECT_TRUE(hasher.HashAll({}, nullptr).empty());
  EXPECT_EQ(hasher.HashAll(Forms(2), nullptr).size(), 2u);
}

TEST(ParallelHasherTest, AFailureStopsTheRunAndReachesTheCaller) {
  ParallelHasher hasher(2);
  // A lone surrogate has no UTF-8 form: HashPassword refuses it.
  std::vector<std::u16string> forms = Forms(6);
  forms[1] = std::u16string(1, static_cast<char16_t>(0xD800));
  EXPECT_THROW(hasher.HashAll(forms, nullptr), std::exception);
  size_t batches = 0;
  EXPECT_THROW(hasher.HashAll(
                   Forms(6), nullptr,
                   [&](const std::vector<size_t>&, const std::vector<std::u16string>&) {
                     ++batches;
                     throw std::runtime_error("commit failed");
                   },
                   1),
               std::runtime_error);
  // The throwing callback ends the loop, so hashes finished afterwards are not handed over.
  EXPECT_EQ(batches, 1u);
}

}  // namespace
}  // namespace quenlor::accounts
