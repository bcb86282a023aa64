// Scrambled arrays after a fork (POSIX only: Windows has no fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "dll/Quenlor/encoding/scrambled_array.h"

namespace quenlor::encoding {
namespace {

TEST(ScrambledArrayTest, ForkedProcessesDrawTheirOwnValues) {
  DefaultRandom();  // the parent now holds buffered draws
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  std::array<int16_t, 16> draws;
  for (auto& d : draws) d = DefaultRandom();
  if (child == 0) {
    const bool written =
        ::write(fds[1], draws.data(), sizeof draws) == static_cast<ssize_t>(sizeof draws);
    ::_exit(written ? 0 : 1);
  }
  std::array<int16_t, 16> child_draws{};
  ASSERT_EQ(::read(fds[0], child_draws.data(), sizeof child_draws),
            static_cast<ssize_t>(sizeof child_draws));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(draws, child_draws);
  for (int16_t d : draws) EXPECT_GE(d, 1);
}

}  // namespace
}  // namespace quenlor::encoding
