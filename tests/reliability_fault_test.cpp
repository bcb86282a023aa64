// Faults from outside the component: a database it may not write, a database
// deleted or replaced under a pooled connection, a full disk, a database
// locked by another process past the busy timeout, a settings file others
// can read and a damaged hive. Each gives the operation's failure value, and
// afterwards nothing is lost and nothing was created.
//
// A write the engine refuses is injected through the pool's opener
// (tests/support/failing_opener.h), in this process. What the system itself
// does runs in a forked child: a folder where the journal files cannot be
// made (as root, permission bits do not stop writes, so the child drops to
// the unprivileged uid 65534 over a root chowned to it; run unprivileged,
// the bits alone do it), and a file-size limit.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/bulk_import.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "dll/Quenlor/accounts/parallel_hash.h"
#include "dll/Quenlor/data/command.h"
#include "dll/Quenlor/data/pool.h"
#include "tests/reliability_support.h"
#include "tests/support/failing_opener.h"

namespace quenlor::testing {
namespace {

namespace fs = std::filesystem;

bool SameRows(const std::vector<Machine::Row>& a, const std::vector<Machine::Row>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].right != b[i].right || a[i].is_used != b[i].is_used) {
      return false;
    }
  }
  return true;
}

int32_t IdOf(const Machine& machine, std::u16string_view name) {
  for (const auto& row : machine.Rows()) {
    if (row.name == name) return static_cast<int32_t>(row.id);
  }
  return 0;
}

// Gives the tree to `owner` when we are root; false when that is impossible.
bool GiveTree(const Machine& machine, uid_t owner) {
  if (::geteuid() != 0) return true;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(machine.root().path(), ec); it != fs::end(it); ++it) {
    if (::lchown(it->path().c_str(), owner, owner) != 0) return false;
  }
  return ::chown(machine.root().path().c_str(), owner, owner) == 0;
}

// Gives the tree to the unprivileged user when we are root, so that the
// child that becomes that user trusts its own machine root.
bool PrepareUnprivileged(const Machine& machine) { return GiveTree(machine, kNobody); }

// Write operations on an existing account that the child expects to fail;
// the exit status has a bit per operation that did not.
int WritesMustFail(int32_t id) {
  Users users;
  int wrong = 0;
  if (users.AddUser(u"new", u"new-pw", 1) != kFailure) wrong |= 1;
  if (users.UpdateUser(id, u"renamed", u"x", 2) != kFailure) wrong |= 2;
  if (users.DelUser(id) != kFailure) wrong |= 4;
  return wrong;
}

TEST(ReliabilityFaultTest, ReadOnlyDatabaseFileOrFolderFailsWritesAndKeepsRows) {
  struct Case {
    const char* what;
    bool file_read_only;
    bool folder_read_only;
  };
  // A file the engine may not write is injected through the opener (see
  // RefusedWritesFailAndKeepEveryRow); a read-only folder is the system's
  // own refusal to make the journal files beside the database.
  for (const Case c :
       {Case{"read-only folder", false, true}, Case{"read-only file and folder", true, true}}) {
    SCOPED_TRACE(c.what);
    Machine machine;
    {
      Users users;
      ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);
    }
    const int32_t id = IdOf(machine, u"kept");
    const auto before = machine.Rows();
    ASSERT_TRUE(PrepareUnprivileged(machine));
    const std::string folder = machine.root() / "data";
    if (c.file_read_only) {
      ASSERT_EQ(::chmod(machine.db_path().c_str(), 0444), 0);
    }
    if (c.folder_read_only) {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }

    int status = RunUnprivileged([&] { return WritesMustFail(id); });
    ::chmod(folder.c_str(), 0755);
    ::chmod(machine.db_path().c_str(), 0644);
    // Back to us: a root owned by another user is not trusted.
    ASSERT_TRUE(GiveTree(machine, ::geteuid()));
    EXPECT_EQ(status, 0) << "bits: 1 AddUser, 2 UpdateUser, 4 DelUser succeeded";
    EXPECT_TRUE(machine.IntegrityOk());
    EXPECT_TRUE(SameRows(before, machine.Rows()));
    // Writable again, the same object type works at once.
    Users users;
    EXPECT_EQ(users.AddUser(u"later", u"p", 1), 0);
  }
}

// A database whose every write the engine refuses (a file this process may
// not write, a full disk), injected through the pool's opener: each write
// operation gives the failure value and leaves every row, logins and
// listings go on, and an import that fails part way leaves none of its
// rows.
TEST(ReliabilityFaultTest, RefusedWritesFailAndKeepEveryRow) {
  Machine machine;
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);
  }
  const int32_t id = IdOf(machine, u"kept");
  const auto before = machine.Rows();
  FailingOpener opener;
  {
    data::Pool pool(opener);
    data::ScopedPool use(pool);
    opener.AllowWrites(0);
    EXPECT_EQ(WritesMustFail(id), 0) << "bits: 1 AddUser, 2 UpdateUser, 4 DelUser succeeded";
    Users users;
    EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), 5);
    EXPECT_NE(users.GetUsers(), nullptr);
    // Bulk writes in one transaction: the first rows go in, a later one
    // fails, and none of them stays.
    std::vector<accounts::BulkAccount> rows(3);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].name = Value::Text(U16("bulk-" + std::to_string(i)));
      rows[i].stored = Value::Text(u"legacy");
      rows[i].right = Value::Text(u"1");
      rows[i].right_label = Value::Text(u"");
      rows[i].is_used = Value::Text(u"1");
    }
    for (int allowed : {0, 1, 2}) {
      SCOPED_TRACE(allowed);
      opener.AllowWrites(allowed);
      accounts::ParallelHasher hasher(1);
      EXPECT_THROW(accounts::WriteAccounts(accounts::Maintenance::ConnectionText(users), rows,
                                           accounts::IdPolicy::kAssign, hasher, nullptr),
                   Error);
    }
  }
  EXPECT_GT(opener.failed_writes(), 3);
  EXPECT_TRUE(machine.IntegrityOk());
  EXPECT_TRUE(SameRows(before, machine.Rows()));
  // Over the process's pool the same object type writes at once.
  Users users;
  EXPECT_EQ(users.AddUser(u"later", u"p", 1), 0);
}

TEST(ReliabilityFaultTest, DeletedDatabaseUnderPooledConnectionIsNotWrittenOrRecreated) {
  Machine machine;
  Users users;
  ASSERT_EQ(users.AddUser(u"before", u"pw", 1), 0);
  ASSERT_EQ(users.CheckUser(u"before", u"pw"), 1);  // a pooled connection now exists
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(machine.db_path() + suffix);

  EXPECT_EQ(users.AddUser(u"ghost", u"pw", 2), kFailure);
  EXPECT_EQ(users.CheckUser(u"before", u"pw"), kFailure);
  EXPECT_EQ(users.GetUsers(), nullptr);
  EXPECT_EQ(users.DelUser(1), kFailure);
  EXPECT_FALSE(fs::exists(machine.db_path())) << "a database was created on open";
  Users fresh;
  EXPECT_EQ(fresh.AddUser(u"ghost", u"pw", 2), kFailure);
  EXPECT_FALSE(fs::exists(machine.db_path()));
}

TEST(ReliabilityFaultTest, ReplacedDatabaseUnderPooledConnectionGetsTheNewFile) {
  Machine machine;
  Users users;
  ASSERT_EQ(users.AddUser(u"old-only", u"pw", 1), 0);
  ASSERT_EQ(users.CheckUser(u"old-only", u"pw"), 1);  // pooled

  // The old database moves aside with its journal files; a new one, with
  // the same password, takes its place.
  const std::string aside = machine.root() / "data/old.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::rename(machine.db_path() + suffix, aside + suffix, ec);
  }
  const std::string staged = machine.root() / "data/new.db";
  engines::CreateDatabase({staged, machine.password()}, accounts::AccountDdl());
  fs::rename(staged, machine.db_path());

  EXPECT_EQ(users.CheckUser(u"old-only", u"pw"), kFailure) << "read through a stale handle";
  ASSERT_EQ(users.AddUser(u"new-only", u"pw", 2), 0);
  EXPECT_EQ(users.CheckUser(u"new-only", u"pw"), 2);
  std::vector<std::u16string> names;
  for (const auto& row : machine.Rows()) names.push_back(row.name);
  EXPECT_EQ(names, std::vector<std::u16string>{u"new-only"});
  // The old file did not receive the write.
  auto old = engines::Open({aside, machine.password()});
  ResultData rows = old->Query("SELECT xName FROM UcAccount ORDER BY xID", {});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0].text(), u"old-only");
}

TEST(ReliabilityFaultTest, FullDiskFailsTheWriteAndLosesNothing) {
  Machine machine;
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);
  }
  const auto before = machine.Rows();
  int status = RunInChild([&] {
    Users users;
    if (users.CheckUser(u"kept", u"kept-pw") != 5) return 91;
    // From here no file may grow: the journal cannot take the new row.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 92;
    int wrong = 0;
    if (users.AddUser(u"no-room", u"pw", 1) != kFailure) wrong |= 1;
    if (users.UpdateUser(before[0].id > 0 ? static_cast<int32_t>(before[0].id) : 1, u"renamed", u"x", 9) !=
        kFailure) {
      wrong |= 2;
    }
    return wrong;
  });
  EXPECT_EQ(status, 0) << "bits: 1 AddUser, 2 UpdateUser succeeded";
  EXPECT_TRUE(machine.IntegrityOk());
  EXPECT_TRUE(SameRows(before, machine.Rows()));
  Users users;
  EXPECT_EQ(users.AddUser(u"room-again", u"pw", 2), 0);
  EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), 5);
}

// Another process holding the write lock of the machine's database in an open
// transaction (in exclusive locking mode it keeps readers out as well), from
// construction until Release().
class LockHolder {
 public:
  LockHolder(const Machine& machine, bool exclusive) {
    if (::pipe(locked_) != 0 || ::pipe(release_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      auto conn = machine.Open();
      if (exclusive) conn->Query("PRAGMA locking_mode = EXCLUSIVE", {});
      conn->Begin();
      conn->Execute("INSERT INTO UcAccount (xName, xIsUsed) VALUES (?, 1)", {Value::Text(u"locker")});
      char c = 'L';
      if (::write(locked_[1], &c, 1) != 1) ::_exit(3);
      if (::read(release_[0], &c, 1) != 1) ::_exit(4);
      conn->Rollback();
      ::_exit(0);
    }
    char c;
    held_ = ::read(locked_[0], &c, 1) == 1;
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (pid_ > 0) Release();
    for (int fd : {locked_[0], locked_[1], release_[0], release_[1]}) ::close(fd);
  }

  bool held() const { return held_; }
  // Rolls the other process's transaction back; true when it ended cleanly.
  bool Release() {
    if (::write(release_[1], "R", 1) != 1) return false;
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int locked_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = 0;
  bool held_ = false;
};

TEST(ReliabilityFaultTest, DatabaseLockedPastTheBusyTimeoutFailsAfterWaiting) {
  constexpr int kTimeoutMs = 300;
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive lock" : "write lock");
    Machine machine;
    machine.root().Write("quenlor.conf",
                         "DatabasePassword = " + machine.password() + "\nBusyTimeout = " + std::to_string(kTimeoutMs) + "\n");
    {
      Users users;
      ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);
    }
    const auto before = machine.Rows();
    LockHolder lock(machine, exclusive);
    ASSERT_TRUE(lock.held());
    Users users;
    auto start = std::chrono::steady_clock::now();
    const int32_t added = users.AddUser(u"blocked", u"pw", 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(added, kFailure);
    EXPECT_NE(accounts::Maintenance::LastFailure().find("the database is locked by another process (waited 0.3 s)"),
              std::string::npos)
        << accounts::Maintenance::LastFailure();
    // It waited for the lock before giving up (a lower bound, not a speed goal).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), kTimeoutMs * 8 / 10);
    // Readers wait only for an exclusive lock.
    EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), exclusive ? kFailure : 5);
    EXPECT_TRUE(lock.Release());

    EXPECT_TRUE(SameRows(before, machine.Rows())) << "the blocked or the rolled-back row is there";
    EXPECT_EQ(users.AddUser(u"unblocked", u"pw", 2), 0);
    EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), 5);
  }
}

// An object created for a named root waits as that root's settings say, even
// while the environment names another root with another BusyTimeout (a host
// such as the PAM module names the root and never reads the environment).
TEST(ReliabilityFaultTest, NamedRootKeepsItsOwnBusyTimeoutWhileTheEnvironmentNamesAnother) {
  Machine machine;
  machine.root().Write("quenlor.conf", "DatabasePassword = " + machine.password() + "\nBusyTimeout = 300\n");
  TempRoot elsewhere;  // QUENLOR_ROOT now names this one
  elsewhere.Write("quenlor.conf", "BusyTimeout = 100\n");
  Users users(UsersOptions{machine.root().path()});
  ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);

  LockHolder lock(machine, /*exclusive=*/false);
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(users.AddUser(u"blocked", u"pw", 1), kFailure);
  EXPECT_NE(accounts::Maintenance::LastFailure().find("the database is locked by another process (waited 0.3 s)"),
            std::string::npos)
      << accounts::Maintenance::LastFailure();
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), 5);
}

// Two roots naming one database with one password but different
// BusyTimeout values: a connection the pool keeps for one root's object is
// never lent to the other's, in either order on one thread.
TEST(ReliabilityFaultTest, RootsWithDifferentBusyTimeoutsShareNoPooledConnection) {
  MachineRootBuilder other;
  Machine machine;  // made last: QUENLOR_ROOT names it
  machine.root().Write("quenlor.conf", "DatabasePassword = " + machine.password() + "\nBusyTimeout = 100\n");
  other.Settings("DatabasePassword = " + machine.password() + "\nBusyTimeout = 400\n");
  other.Locator(U16(kSubKey), U16(kValueName));
  other.SetString(U16(kSubKey), U16(kValueName), U16(machine.db_path()));
  Users here;
  Users there(UsersOptions{other.root().path()});
  ASSERT_EQ(here.AddUser(u"kept", u"kept-pw", 5), 0);

  LockHolder lock(machine, /*exclusive=*/false);
  ASSERT_TRUE(lock.held());
  // Each object's statement waits as its own root says, whichever object
  // left a connection in the pool last.
  for (int round = 0; round < 2; ++round) {
    for (Users* users : {&there, &here}) {
      const bool named = users == &there;
      SCOPED_TRACE(std::string(named ? "named root" : "environment's root") + ", round " + std::to_string(round));
      ASSERT_EQ(users->CheckUser(u"kept", u"kept-pw"), 5);  // pools a connection of this object's root
      Users& next = named ? here : there;
      EXPECT_EQ(next.AddUser(u"blocked", u"pw", 1), kFailure);
      EXPECT_NE(accounts::Maintenance::LastFailure().find(named ? "(waited 0.1 s)" : "(waited 0.4 s)"),
                std::string::npos)
          << accounts::Maintenance::LastFailure();
    }
  }
  EXPECT_TRUE(lock.Release());
}

TEST(ReliabilityFaultTest, SecretFileOthersCanReadLocatesNoDatabase) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (bool separate_file : {false, true}) {
    for (const Case c : {Case{0600, true}, Case{0640, true}, Case{0644, false}, Case{0604, false},
                         Case{0602, false}}) {
      SCOPED_TRACE(std::string(separate_file ? "password file " : "settings ") + std::to_string(c.mode));
      Machine machine;
      {
        Users users;
        ASSERT_EQ(users.AddUser(u"kept", u"kept-pw", 5), 0);
      }
      const auto before = machine.Rows();
      const std::string password_file = machine.root() / "db.password";
      if (separate_file) {
        machine.root().Write("quenlor.conf", "CodePage = UTF-8\n", 0600);
        machine.root().Write("db.password", machine.password() + "\n", c.mode);
        ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", password_file.c_str(), 1);
      } else {
        machine.WriteSettings(c.mode);
      }
      Users users;
      if (c.accepted) {
        EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), 5);
      } else {
        EXPECT_TRUE(accounts::Maintenance::ConnectionText(users).empty());
        EXPECT_EQ(users.CheckUser(u"kept", u"kept-pw"), kFailure);
        EXPECT_EQ(users.AddUser(u"new", u"pw", 1), kFailure);
        EXPECT_EQ(users.GetUsers(), nullptr);
      }
      ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
      EXPECT_TRUE(SameRows(before, machine.Rows()) || c.accepted);
    }
  }
}

TEST(ReliabilityFaultTest, DamagedHiveIsReadWithoutChangeAndNeverYieldsAPartValue) {
  Machine machine;
  const std::string good = ReadFileBytes(machine.HivePath());
  const size_t cut = good.find("DbPath");
  ASSERT_NE(cut, std::string::npos);
  struct Case {
    std::string bytes;
    // Whether the database is still found: damage that spares the value's
    // own line leaves it readable; damage to it, or to the whole file,
    // makes the lookup fail.
    bool locates;
  };
  const Case cases[] = {
      {good.substr(0, good.size() - 5), false},                     // cut inside the path's string
      {good.substr(0, cut + 4), false},                             // cut inside the value name
      {std::string("\x00\x01\x02\xff\xfe garbage", 14), false},     // not .reg text at all
      {"[HKEY_LOCAL_MACHINE\\Software\\Quenlor]\n\"DbPath\"=\"" + machine.db_path() + "\"\n", false},  // no header
      {good + "\"Broken\"=hex:zz,1\n", true},                          // a bad line beside the value
      {good + "[HKEY_LOCAL_MACHINE\\Software\\Other\n\"x\"=dword:zz\n", true},  // damage in another key
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(c.bytes.size() > 60 ? c.bytes.size() - 60 : 0)));
    machine.root().Write("registry/HKEY_LOCAL_MACHINE.reg", c.bytes, 0644);
    std::vector<fs::path> files_before;
    for (const auto& e : fs::directory_iterator(machine.root() / "registry")) files_before.push_back(e.path());
    Users users;
    if (c.locates) {
      EXPECT_EQ(users.AddUser(u"new", u"pw", 1), 0);
      ++added;
    } else {
      EXPECT_TRUE(accounts::Maintenance::ConnectionText(users).empty());
      EXPECT_EQ(users.AddUser(u"new", u"pw", 1), kFailure);
      EXPECT_EQ(users.GetUsers(), nullptr);
    }
    EXPECT_EQ(ReadFileBytes(machine.HivePath()), c.bytes) << "a reader changed the hive";
    std::vector<fs::path> files_after;
    for (const auto& e : fs::directory_iterator(machine.root() / "registry")) files_after.push_back(e.path());
    EXPECT_EQ(files_before, files_after) << "a reader created a file";
  }
  EXPECT_EQ(machine.Rows().size(), static_cast<size_t>(added));
}

}  // namespace
}  // namespace quenlor::testing
