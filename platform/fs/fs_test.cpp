// The file seam: what each opener accepts, the read bound and the trust rule.
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "tests/support/temp_root.h"

namespace quenlor::platform::fs {
namespace {

using quenlor::testing::TempRoot;

TEST(FsTest, TrustIsOwnerRootOrUsAndNoForbiddenBits) {
  const uid_t us = ::geteuid();
  const uid_t other = us == 0 ? 65534 : us + 1;
  struct Case {
    uid_t owner;
    mode_t mode;
    mode_t forbidden;
    bool trusted;
  } cases[] = {
      {0, 0755, kWritableByOthers, true},     {us, 0700, kWritableByOthers, true},
      {us, 0644, kWritableByOthers, true},    {us, 0640, kWritableByOthers | S_IROTH, true},
      {other, 0755, kWritableByOthers, false}, {other, 0600, 0, false},
      {us, 0775, kWritableByOthers, false},   {us, 0757, kWritableByOthers, false},
      {us, 01777, kWritableByOthers, false},  {us, 0644, kWritableByOthers | S_IROTH, false},
      {us, 0775, S_IWOTH, true},              {0, 0757, S_IWOTH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = S_IFREG | c.mode;
    const Status status = CheckTrust("/x/f", st, c.forbidden);
    EXPECT_EQ(status.ok(), c.trusted) << status.message();
    if (!c.trusted) {
      EXPECT_EQ(status.code(), Code::kUntrusted);
      // Which path, whose, which mode: what an administrator needs to mend it.
      EXPECT_EQ(status.message().rfind("/x/f ", 0), 0u) << status.message();
      EXPECT_NE(status.message().find("uid " + std::to_string(c.owner)), std::string::npos) << status.message();
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(status.message().find(mode), std::string::npos) << status.message();
    }
  }
  EXPECT_EQ(CheckTrust("/nonexistent/quenlor").code(), Code::kNotFound);
}

TEST(FsTest, OnlyRegularFilesOpenAndLinksOnlyWhenAsked) {
  TempRoot root;
  root.Write("file", "bytes", 0600);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root / "file").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (root / "zero").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    Links links;
    Code code;
  } cases[] = {
      {"file", Links::kRefuse, Code::kOk},        {"fifo", Links::kRefuse, Code::kNotRegular},
      {"fifo", Links::kFollow, Code::kNotRegular}, {"link", Links::kRefuse, Code::kNotRegular},
      {"link", Links::kFollow, Code::kOk},        {"zero", Links::kFollow, Code::kNotRegular},
      {"dir", Links::kRefuse, Code::kNotRegular},  {"missing", Links::kFollow, Code::kNotFound},
      {"file/below", Links::kFollow, Code::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::kFollow ? " followed" : ""));
    OpenFile file;
    const Status status = OpenRegular(root / c.name, c.links, file);
    EXPECT_EQ(status.code(), c.code) << status.message();
    EXPECT_EQ(file.fd.valid(), c.code == Code::kOk);
    if (!status.ok()) {
      EXPECT_EQ(status.message().rfind(root / c.name, 0), 0u) << status.message();
    }
  }

  // The lock file opener creates, but never through a link or into a FIFO.
  OpenFile lock;
  ASSERT_TRUE(OpenOrCreateRegular(root / "new.lock", 0600, lock).ok());
  EXPECT_EQ(lock.st.st_mode & 07777, 0600u);
  EXPECT_EQ(OpenOrCreateRegular(root / "link", 0600, lock).code(), Code::kNotRegular);
  EXPECT_EQ(OpenOrCreateRegular(root / "fifo", 0600, lock).code(), Code::kNotRegular);
}

TEST(FsTest, ReadAllStopsAtItsBound) {
  TempRoot root;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{100001}}) {
    SCOPED_TRACE(size);
    root.Write("f", std::string(size, 'a'), 0600);
    OpenFile file;
    ASSERT_TRUE(OpenRegular(root / "f", Links::kRefuse, file).ok());
    std::string bytes = "old";
    const Status status = ReadAll(file, root / "f", 100000, bytes);
    if (size <= 100000) {
      EXPECT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(bytes, std::string(size, 'a'));
    } else {
      EXPECT_EQ(status.code(), Code::kTooLarge);
      EXPECT_EQ(status.error_number(), EFBIG);
      EXPECT_TRUE(bytes.empty());
    }
  }
}

TEST(FsTest, RaisedErrorsKeepTheirNumberAndText) {
  try {
    PosixError("/p", ENOENT).Raise();
    FAIL() << "nothing raised";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "/p: " + std::string(std::strerror(ENOENT)));
  }
  EXPECT_EQ(PosixError("/p", EACCES).code(), Code::kDenied);
  EXPECT_EQ(PosixError("/p", ENOTDIR).code(), Code::kNotFound);
  EXPECT_EQ(PosixError("/p", EIO).code(), Code::kFailed);
  EXPECT_EQ(DirectoryOf("/a/b/c"), "/a/b");
  EXPECT_EQ(DirectoryOf("/c"), "/");
  EXPECT_EQ(DirectoryOf("c"), ".");
}

}  // namespace
}  // namespace quenlor::platform::fs
