// The file seam: what each opener accepts, the read bound and the trust rule.
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#endif

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace quenlor::platform::fs {
namespace {

using quenlor::testing::RunInChild;
using quenlor::testing::TempRoot;

// Each row builds a stat by hand, so the rule is checked for owners and modes the test could not
// give a real file unless it ran as root. Ownership and mode bits are judged separately: a foreign
// owner fails even with nothing forbidden, and root's file fails when a forbidden bit is set. The
// sticky bit in 01777 does not excuse the write bits.
TEST(FsTest, TrustIsOwnerRootOrUsAndNoForbiddenBits) {
  const uid_t us = ::geteuid();
  // The foreign uid must be neither root nor the caller: 1000 gives 1001, and a run as root takes
  // 65534, since there the caller and root are the same owner.
  const uid_t other = us == 0 ? 65534 : us + 1;
  struct Case {
    uid_t owner;
    mode_t mode;
    mode_t forbidden;
    bool trusted;
  } cases[] = {
      {0, 0755, kWritableByOthers, true},
      {us, 0700, kWritableByOthers, true},
      {us, 0644, kWritableByOthers, true},
      {us, 0640, kWritableByOthers | S_IROTH, true},
      {other, 0755, kWritableByOthers, false},
      {other, 0600, 0, false},
      {us, 0775, kWritableByOthers, false},
      {us, 0757, kWritableByOthers, false},
      {us, 01777, kWritableByOthers, false},
      {us, 0644, kWritableByOthers | S_IROTH, false},
      {us, 0775, S_IWOTH, true},
      {0, 0757, S_IWOTH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    struct stat st {};
    st.st_uid = c.owner;
    // The file type bits are set as in a real stat; CheckTrust must mask them off, or the mode in
    // its message would not match the four digits expected below.
    st.st_mode = S_IFREG | c.mode;
    const Status status = CheckTrust("/x/f", st, c.forbidden);
    EXPECT_EQ(status.ok(), c.trusted) << status.message();
    if (!c.trusted) {
      EXPECT_EQ(status.code(), Code::kUntrusted);
      // Which path, whose, which mode: what an administrator needs to mend it.
      EXPECT_EQ(status.message().rfind("/x/f ", 0), 0u) << status.message();
      EXPECT_NE(status.message().find("uid " + std::to_string(c.owner)), std::string::npos)
          << status.message();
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
  // No writer ever opens this FIFO, so an opener without O_NONBLOCK would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root / "file").c_str(), (root / "link").c_str()), 0);
  // The link leads to a device, so the followed case shows that the type check applies to the
  // target and not to the link.
  ASSERT_EQ(::symlink("/dev/zero", (root / "zero").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    Links links;
    Code code;
  } cases[] = {
      {"file", Links::kRefuse, Code::kOk},
      {"fifo", Links::kRefuse, Code::kNotRegular},
      {"fifo", Links::kFollow, Code::kNotRegular},
      {"link", Links::kRefuse, Code::kNotRegular},
      {"link", Links::kFollow, Code::kOk},
      {"zero", Links::kFollow, Code::kNotRegular},
      {"dir", Links::kRefuse, Code::kNotRegular},
      {"missing", Links::kFollow, Code::kNotFound},
      {"file/below", Links::kFollow, Code::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::kFollow ? " followed" : ""));
    OpenFile file;
    const Status status = OpenRegular(root / c.name, c.links, file);
    EXPECT_EQ(status.code(), c.code) << status.message();
    // A refused file must not leave its descriptor behind, even where open() itself succeeded and
    // only the type check failed, as with the directory.
    EXPECT_EQ(file.fd.valid(), c.code == Code::kOk);
    if (!status.ok()) {
      EXPECT_EQ(status.message().rfind(root / c.name, 0), 0u) << status.message();
    }
  }

  // The lock file opener creates, but never through a link or into a FIFO.
  OpenFile lock;
  ASSERT_TRUE(OpenOrCreateRegular(root / "new.lock", 0600, lock).ok());
  EXPECT_EQ(lock.st.st_mode & 07777, 0600u);
  // The link points at a good regular file, so it is the link itself that is refused.
  EXPECT_EQ(OpenOrCreateRegular(root / "link", 0600, lock).code(), Code::kNotRegular);
  EXPECT_EQ(OpenOrCreateRegular(root / "fifo", 0600, lock).code(), Code::kNotRegular);
}

TEST(FsTest, ReadAllStopsAtItsBound) {
  TempRoot root;
  // The sizes cover an empty file, a tiny one, one exactly at the bound of 100000, which must
  // still pass, and one a single byte over it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{100001}}) {
    SCOPED_TRACE(size);
    root.Write("f", std::string(size, 'a'), 0600);
    OpenFile file;
    ASSERT_TRUE(OpenRegular(root / "f", Links::kRefuse, file).ok());
    // The leftover text shows that ReadAll replaces what the string held instead of appending to
    // it, and clears it when the file is too large.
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

// What is in `dir` besides `keep`: a failed or finished replace leaves no
// temporary file behind.
std::vector<std::string> Others(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string Contents(const std::string& path) {
  OpenFile file;
  std::string bytes;
  // A file that cannot be opened or read comes back as a marker text, so a comparison with the
  // expected contents fails with something readable. The bound is 1 MiB, far above what these
  // tests write.
  if (!OpenRegular(path, Links::kRefuse, file).ok() || !ReadAll(file, path, 1 << 20, bytes).ok())
    return "<none>";
  return bytes;
}

TEST(FsTest, ReplaceFileGivesTheOldFileOrTheNewOneWhole) {
  TempRoot root;
  const std::string path = root / "f";
  // Under this umask a plain create with 0644 would end up as 0600, so the first case passes only
  // if the mode is set explicitly afterwards.
  const mode_t old_umask = ::umask(0077);  // the mode asked for wins over the umask
  struct Case {
    const char* before;  // nullptr: no file yet
    Replace replace;
    mode_t mode;
    int error;  // 0: written
  } cases[] = {
      {nullptr, Replace::kAlways, 0644, 0},
      {"old", Replace::kAlways, 0600, 0},
      {nullptr, Replace::kOnlyIfAbsent, 0600, 0},
      {"old", Replace::kOnlyIfAbsent, 0600, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before ? c.before : "none") + " " + std::to_string(c.mode));
    ::unlink(path.c_str());
    // The old file's 0640 differs from the modes asked for, so a replacement that kept the old
    // mode would be noticed.
    if (c.before != nullptr) root.Write("f", c.before, 0640);
    // The length is given because of the embedded zero byte: 3 + 1 + 5 = 9 bytes, where a C string
    // would stop after "new".
    const Status status = ReplaceFile(path, std::string("new\0bytes", 9), c.mode, c.replace);
    EXPECT_EQ(status.error_number(), c.error) << status.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.error == 0) {
      EXPECT_EQ(Contents(path), std::string("new\0bytes", 9));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(Contents(path), c.before);
      EXPECT_EQ(status.message().rfind("creating " + path, 0), 0u) << status.message();
    }
    EXPECT_TRUE(Others(root.path(), "f").empty());
  }
  ::umask(old_umask);
  // The temporary file is made beside the target, so a missing directory already fails there; the
  // message must still name the path the caller passed.
  const Status missing = ReplaceFile(root / "no/such/dir/f", "x", 0600);
  EXPECT_EQ(missing.code(), Code::kNotFound);
  EXPECT_NE(missing.message().find(root / "no/such/dir/f"), std::string::npos) << missing.message();
  EXPECT_TRUE(SyncDirectory(root.path()).ok());
  EXPECT_EQ(SyncDirectory(root / "f").code(), Code::kNotFound);  // ENOTDIR
}

// A full disk, for real: no file of the child may grow. The write fails,
// the old file stays whole and no temporary file is left.
TEST(FsTest, ReplaceFileOnAFullDiskKeepsTheOldFile) {
  TempRoot root;
  root.Write("f", "old", 0644);
  // The limit holds for the whole process and cannot simply be raised again once the hard limit is
  // 0, so it is set in a child.
  const int status = RunInChild([&] {
    // By default SIGXFSZ kills the process; once it is ignored, write() fails with EFBIG instead,
    // which is the error path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // A limit of 0 still lets an empty temporary file be created, so the failure comes at the
    // first write and not at the creation.
    rlimit limit{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 92;
    const Status written = ReplaceFile(root / "f", "new bytes", 0644);
    if (written.ok()) return 1;
    if (written.error_number() != EFBIG) return 2;
    if (written.message().rfind("writing " + (root / "f") + ".tmp-", 0) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: written, 2: another errno, 3: the message names no temporary file";
  EXPECT_EQ(Contents(root / "f"), "old");
  EXPECT_TRUE(Others(root.path(), "f").empty());
}

TEST(FsTest, ReadAtStopsAtTheEndOfTheFile) {
  TempRoot root;
  root.Write("f", "0123456789", 0600);
  OpenFile file;
  ASSERT_TRUE(OpenRegular(root / "f", Links::kRefuse, file).ok());
  // The file has 10 bytes: from offset 6 only 4 of the 10 asked for arrive, and at offset 10 or
  // beyond the read succeeds with none.
  struct Case {
    off_t offset;
    size_t length;
    std::string want;
  } cases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {10, 4, ""}, {20, 4, ""}};
  for (const Case& c : cases) {
    char buffer[16] = {};
    // A value no case expects, so a ReadAt that left the count unset would show up.
    size_t got = 99;
    ASSERT_TRUE(ReadAt(file.fd, "f", c.offset, buffer, c.length, got).ok());
    EXPECT_EQ(std::string(buffer, got), c.want) << c.offset;
  }
  size_t got = 0;
  char buffer[4];
  EXPECT_EQ(ReadAt(Fd(), "f", 0, buffer, sizeof buffer, got).code(), Code::kFailed);  // EBADF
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

#ifndef _WIN32
// What a watch must notice: every way the path can come to name another file
// or none, through the file's own entry or that of any directory above it;
// and what it may let pass: changes to other names beside them.
TEST(FsTest, AWatchNoticesEveryWayThePathCanNameAnotherFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    bool changed;
  };
  auto write = [](const std::string& path) { std::ofstream(path) << "x"; };
  const std::vector<Case> cases = {
      {"the file renamed away", [](const std::string& d) { std::filesystem::rename(d + "/a/b/f", d + "/a/b/g"); },
       true},
      {"another file renamed over it",
       [&](const std::string& d) {
         write(d + "/a/b/new");
         std::filesystem::rename(d + "/a/b/new", d + "/a/b/f");
       },
       true},
      {"the file removed", [](const std::string& d) { std::filesystem::remove(d + "/a/b/f"); }, true},
      {"its directory renamed and another put in its place",
       [&](const std::string& d) {
         std::filesystem::rename(d + "/a/b", d + "/a/old");
         std::filesystem::create_directory(d + "/a/b");
         write(d + "/a/b/f");
       },
       true},
      {"a directory further up renamed", [](const std::string& d) { std::filesystem::rename(d + "/a", d + "/z"); },
       true},
      {"a file beside it made and removed",
       [&](const std::string& d) {
         write(d + "/a/b/f-wal");
         std::filesystem::remove(d + "/a/b/f-wal");
       },
       false},
      {"the file written", [&](const std::string& d) { std::ofstream(d + "/a/b/f", std::ios::app) << "more"; },
       false},
      {"a directory beside one above made", [](const std::string& d) { std::filesystem::create_directory(d + "/a/c"); },
       false},
  };
  for (const Case& c : cases) {
    TempRoot root;
    std::filesystem::create_directories(root.path() + "/a/b");
    const std::string path = root.path() + "/a/b/f";
    write(path);
    FileId id;
    ASSERT_TRUE(IdentifyRegular(path, id).ok());
    // Another thread that asked about some watch before this one started,
    // as the threads of a pool do: it asks about this one after the change.
    std::unique_ptr<PathWatch> watch;
    std::promise<void> ready, changed;
    std::future<bool> elsewhere = std::async(std::launch::async, [&] {
      (void)WatchPath(path, id);
      ready.set_value();
      changed.get_future().wait();
      return watch != nullptr ? watch->Changed() : c.changed;
    });
    ready.get_future().wait();
    watch = WatchPath(path, id);
    EXPECT_NE(watch, nullptr) << c.what;
    if (watch == nullptr) {
      changed.set_value();
      continue;
    }
    EXPECT_FALSE(watch->Changed()) << c.what;
    c.change(root.path());
    changed.set_value();
    EXPECT_EQ(elsewhere.get(), c.changed) << c.what << " (another thread)";
    EXPECT_EQ(watch->Changed(), c.changed) << c.what;
  }
}

TEST(FsTest, OnlyAPlainAbsolutePathToTheExpectedFileIsWatched) {
  TempRoot root;
  const std::string path = root.path() + "/f";
  std::ofstream(path) << "x";
  FileId id;
  ASSERT_TRUE(IdentifyRegular(path, id).ok());
  std::filesystem::create_directory_symlink(root.path(), root.path() + "/link");
  std::filesystem::create_symlink(path, root.path() + "/flink");
  EXPECT_NE(WatchPath(path, id), nullptr);
  EXPECT_NE(WatchPath(root.path() + "//f", id), nullptr);
  EXPECT_EQ(WatchPath(root.path() + "/link/f", id), nullptr) << "a linked directory";
  EXPECT_EQ(WatchPath(root.path() + "/flink", id), nullptr) << "a link to the file";
  EXPECT_EQ(WatchPath(root.path() + "/./f", id), nullptr);
  EXPECT_EQ(WatchPath(root.path() + "/../" + std::filesystem::path(root.path()).filename().string() + "/f", id),
            nullptr);
  EXPECT_EQ(WatchPath("f", id), nullptr) << "a relative path";
  EXPECT_EQ(WatchPath(path, FileId{id.device, id.file + 1}), nullptr) << "another file";
  EXPECT_EQ(WatchPath(root.path() + "/missing", id), nullptr);
}

// A child inherits the parent's notifications: it must never read them
// (that would take the parent's), and its own watches must work.
TEST(FsTest, AWatchAcrossAForkBelongsToItsProcess) {
  TempRoot root;
  const std::string path = root.path() + "/f";
  std::ofstream(path) << "x";
  FileId id;
  ASSERT_TRUE(IdentifyRegular(path, id).ok());
  std::unique_ptr<PathWatch> watch = WatchPath(path, id);
  ASSERT_NE(watch, nullptr);
  const int code = RunInChild([&] {
    if (!watch->Changed()) return 1;  // the parent's watch tells the child nothing
    std::unique_ptr<PathWatch> own = WatchPath(path, id);
    if (own == nullptr || own->Changed()) return 2;
    std::filesystem::rename(path, path + ".aside");
    if (!own->Changed()) return 3;
    std::filesystem::rename(path + ".aside", path);
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The child's rename and rename back reached the parent's watch too.
  EXPECT_TRUE(watch->Changed());
}

// A mount over a directory on the path makes no directory event; the mount
// table tells. Needs a mount namespace of its own (root, or a user
// namespace), else it is skipped.
TEST(FsTest, AWatchNoticesAMountOverADirectoryOnThePath) {
  TempRoot root;
  std::filesystem::create_directories(root.path() + "/a");
  std::filesystem::create_directories(root.path() + "/other");
  const std::string path = root.path() + "/a/f";
  std::ofstream(path) << "x";
  std::ofstream(root.path() + "/other/f") << "y";
  const int code = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    FileId id;
    if (!IdentifyRegular(path, id).ok()) return 1;
    std::unique_ptr<PathWatch> watch = WatchPath(path, id);
    if (watch == nullptr || watch->Changed()) return 2;
    if (::mount((root.path() + "/other").c_str(), (root.path() + "/a").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    bool elsewhere = false;
    std::thread([&] { elsewhere = watch->Changed(); }).join();
    return elsewhere && watch->Changed() ? 0 : 3;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(code, 0);
}
#endif

// A lock is held against every other process until it is released, and
// closing another descriptor of the same file in the holding process does
// not drop it (a process-owned POSIX lock would be gone then: any close of
// the file drops all of them). The byte lock conflicts with the
// process-owned locks other processes take on those bytes.
TEST(FsLockTest, ALockHoldsAgainstOtherProcessesUntilReleased) {
  TempRoot root;
  root.Write("data.bin", std::string(64, 'x'));
  struct Case {
    const char* name;
    std::function<Status(FileLock&)> take;
  };
  const Case cases[] = {
      {"whole file", [&](FileLock& lock) { return LockFile(root / "maintenance.lock", 0600, lock); }},
      {"bytes", [&](FileLock& lock) { return LockBytes(root / "data.bin", 8, 16, lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLock held;
    ASSERT_TRUE(c.take(held).ok());
    ASSERT_TRUE(held.held());
    {
      OpenFile other;
      ASSERT_TRUE(OpenRegular(root / (std::string(c.name) == "bytes" ? "data.bin" : "maintenance.lock"),
                              Links::kFollow, other)
                      .ok());
    }  // closed again
    EXPECT_EQ(RunInChild([&] {
                FileLock mine;
                const Status s = c.take(mine);
                return s.ok() ? 0 : s.error_number() == kLockHeldElsewhere ? 1 : 2;
              }),
              1);
    held.Release();
    EXPECT_EQ(RunInChild([&] {
                FileLock mine;
                return c.take(mine).ok() ? 0 : 1;
              }),
              0);
  }
  // Another process's POSIX lock on one of the bytes (as the database
  // engine takes them) refuses the byte lock while it is held.
  int locked[2], done[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((root / "data.bin").c_str(), O_RDWR);
    struct flock one {};
    one.l_type = F_RDLCK;
    one.l_whence = SEEK_SET;
    one.l_start = 20;
    one.l_len = 1;
    const char ok = ::fcntl(fd, F_SETLK, &one) == 0 ? 'y' : 'n';
    (void)!::write(locked[1], &ok, 1);
    char wait = 0;
    (void)!::read(done[0], &wait, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  FileLock held;
  EXPECT_EQ(LockBytes(root / "data.bin", 8, 16, held).error_number(), kLockHeldElsewhere);
  EXPECT_TRUE(LockBytes(root / "data.bin", 24, 8, held).ok()) << "bytes outside its lock are free";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {locked[0], locked[1], done[0], done[1]}) ::close(fd);
  EXPECT_TRUE(LockBytes(root / "data.bin", 8, 16, held).ok());
}

}  // namespace
}  // namespace quenlor::platform::fs
