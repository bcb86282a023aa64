#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Fixtures make machine roots with the default modes; the lookup refuses
  // directories and files that a group can write, so a developer's umask of
  // 002 must not turn every fixture into an untrusted one.
  ::umask(022);
  if (sodium_init() < 0) return 2;
  return RUN_ALL_TESTS();
}
