// A program that uses the C++ API the way a client does: only the public
// headers, linked against libquenlor.so alone (and libsodium, only to ask
// whether the library started it), on a machine root that `quenlor init`
// made.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quenlor/users.hpp"
#include "tests/support/error_code.h"

namespace {

class CxxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "quenlor-cxx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    ::setenv("QUENLOR_ROOT", root_.c_str(), 1);
    const std::string init = std::string("'") + QUENLOR_BINARY_DIR + "/quenlor' init --root '" +
                             root_ + "' --password-stdin >/dev/null 2>&1";
    FILE* pipe = ::popen(init.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs("client-test-key-16\n", pipe);
    ASSERT_EQ(::pclose(pipe), 0);
  }
  void TearDown() override {
    ::unsetenv("QUENLOR_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// The client never starts libsodium itself: the library does, before its
// first hash.
TEST_F(CxxClientTest, TheLibraryStartsTheCryptographicLibrary) {
  quenlor::Users users;
  EXPECT_EQ(sodium_init(), 1);  // 1: already started
}

TEST_F(CxxClientTest, RoadOfALogin) {
  quenlor::Users users;
  ASSERT_EQ(users.AddUser(quenlor::FromUtf8("alice"), u"s3cret", 5), 0);
  ASSERT_EQ(users.AddUser(u"bob", u"pw", 0), 0);
  EXPECT_EQ(users.CheckUser(u"alice", u"s3cret"), 5);
  EXPECT_EQ(users.CheckUser(u"bob", u"pw"), 0);
  EXPECT_EQ(users.CheckUser(u"alice", u"wrong"), quenlor::kFailure);

  auto rs = users.GetUsers();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->RecordCount(), 2);
  std::string names;
  int32_t alice_id = 0;
  for (; !rs->IsEOF(); rs->MoveNext()) {
    const std::string name = quenlor::ToUtf8(rs->Fields().Item(u"XNAME").Value().ToText());
    if (name == "alice") alice_id = rs->Fields().Item(u"xID").Value().ToInt32();
    names += name + ";";
  }
  EXPECT_EQ(names, "alice;bob;");

  ASSERT_EQ(users.DelUser(alice_id), 0);
  EXPECT_EQ(users.CheckUser(u"alice", u"s3cret"), quenlor::kFailure);
}

TEST_F(CxxClientTest, OptionsNameTheMachineRootAndTheEnvironmentHasNoSay) {
  {
    quenlor::Users users;
    ASSERT_EQ(users.AddUser(u"alice", u"s3cret", 5), 0);
  }
  // The environment points elsewhere: at no root, and at a password file
  // with the wrong database password.
  const std::string wrong = root_ + "/wrong.password";
  FILE* file = std::fopen(wrong.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("not-the-key\n", file);
  std::fclose(file);
  ASSERT_EQ(::chmod(wrong.c_str(), 0600), 0);
  ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", wrong.c_str(), 1);
  EXPECT_EQ(quenlor::Users().CheckUser(u"alice", u"s3cret"), quenlor::kFailure);
  ::setenv("QUENLOR_ROOT", (root_ + "/nowhere").c_str(), 1);
  EXPECT_EQ(quenlor::Users().CheckUser(u"alice", u"s3cret"), quenlor::kFailure);

  quenlor::UsersOptions options;
  options.machine_root = root_ + "/";
  EXPECT_EQ(quenlor::Users(options).CheckUser(u"alice", u"s3cret"), 5);
  // The named root is in force only while the object is created.
  EXPECT_EQ(quenlor::Users().CheckUser(u"alice", u"s3cret"), quenlor::kFailure);
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
}

TEST_F(CxxClientTest, ScrambledArrayErrorsReachTheCaller) {
  quenlor::Users users;
  quenlor::Int16Array small(3, 1);
  EXPECT_EQ(quenlor::testing::ErrorCodeOf([&] { users.CharToDBCSExt(u"abcd", small); }),
            quenlor::kErrSubscriptOutOfRange);
}

}  // namespace
