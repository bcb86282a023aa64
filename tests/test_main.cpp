#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#if defined(_WIN32) && defined(QUENLOR_TEST_SERVES_JET_READER)
#include "platform/jet/jet_file.h"
#endif

int main(int argc, char** argv) {
#if defined(_WIN32) && defined(QUENLOR_TEST_SERVES_JET_READER)
  // A test program that reads legacy files is their reader too.
  quenlor::jet::ServeReaderIfAsked();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  // Fixtures make machine roots with the default modes; the lookup refuses
  // directories and files that a group can write, so a developer's umask of
  // 002 must not turn every fixture into an untrusted one.
  ::umask(022);
  if (sodium_init() < 0) return 2;
  return RUN_ALL_TESTS();
}
