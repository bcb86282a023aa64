// `quenlor init`, `quenlor locator` and `quenlor doctor`, run as the built
// binary against fresh machine roots.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "quenlor/users.hpp"
#include "quenlor/version.hpp"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/registry/registry.h"
#include "platform/settings/settings.h"
#include "tests/support/cli_runner.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using testing::Outcome;
using testing::Quenlor;
using testing::TempRoot;

// Reads in binary, so that comparisons see the exact bytes, CRLF included. A file that cannot be
// opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the first "DatabasePassword = " in the text, in exactly this spelling, even if it stands
// in a comment or a later line overrides it. Use it only on settings with one such line;
// RekeyReplacesTheLineInForceWhateverItsSpelling parses the file instead.
std::string PasswordIn(const std::string& settings) {
  const std::string key = "DatabasePassword = ";
  const size_t at = settings.find(key);
  if (at == std::string::npos) return "";
  // Without a closing newline, end is npos and the length below is still larger than what remains,
  // so substr returns the rest of the text.
  const size_t end = settings.find('\n', at);
  return settings.substr(at + key.size(), end - at - key.size());
}

// SQLCipher's raw key form is x'...' around 64 hex digits: 2 + 64 + 1 = 67 characters. The first
// character from position 2 that is no lower-case hex digit must be the closing quote at position
// 66, so upper-case digits are refused too.
bool IsRawKey(const std::string& password) {
  return password.size() == 67 && password.compare(0, 2, "x'") == 0 && password.back() == '\'' &&
         password.find_first_not_of("0123456789abcdef", 2) == 66;
}

TEST(CliInitTest, InitSetsUpARootTheComponentFinds) {
  TempRoot root;
  Outcome init = Quenlor(root, {"init", "--sub-key", "Software\\Acme\\Accounts", "--value-name", "DbPath"});
  ASSERT_EQ(init.status, 0) << init.output;

  struct stat st {};
  ASSERT_EQ(::stat((root / "quenlor.conf").c_str(), &st), 0);
  // The settings hold the database password in plain text, so the owner alone may read them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = PasswordIn(ReadFile(root / "quenlor.conf"));
  // A random 256-bit raw key, which opens without a key derivation.
  ASSERT_TRUE(IsRawKey(password)) << password.size();
  // Init made this key itself and must not print it. The check above likewise shows only the size
  // when it fails, which keeps the key out of the test log.
  EXPECT_EQ(init.output.find(password), std::string::npos);

  // The locator decodes with the component's algorithm.
  locator::LocatorFile file;
  ASSERT_TRUE(file.Open(root / "system32/zvUserdbInfo.uqf").ok());
  // Records are numbered from 1: the first holds the sub key, the second the value name.
  encoding::Record a, b;
  ASSERT_TRUE(file.ReadRecord(1, a));
  ASSERT_TRUE(file.ReadRecord(2, b));
  EXPECT_EQ(encoding::DecodeRecord(a), u"Software\\Acme\\Accounts");
  EXPECT_EQ(encoding::DecodeRecord(b), u"DbPath");

  // The component runs inside the test process here and has to follow the chain init laid: the
  // locator names the registry value, that value gives the data source, and the settings add the
  // password.
  Users users;
  EXPECT_EQ(accounts::Maintenance::ConnectionText(users),
            u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=" + platform::Utf8ToUtf16(root / "data/accounts.db") +
                u";Jet OLEDB:Database Password=" + platform::Utf8ToUtf16(password) + u";");

  // Both output forms print the connection text, so each has to put the mask in the password's
  // place.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"}, {"doctor", "--json"}}) {
    Outcome doctor = Quenlor(root, args);
    EXPECT_EQ(doctor.status, 0) << doctor.output;
    EXPECT_EQ(doctor.output.find(password), std::string::npos) << doctor.output;
    EXPECT_NE(doctor.output.find("Jet OLEDB:Database Password=********;"), std::string::npos) << doctor.output;
  }
  EXPECT_NE(Quenlor(root, {"doctor", "--json"}).output.find("\"ok\": true"), std::string::npos);
}

TEST(CliInitTest, InitRefusesToOverwriteARoot) {
  TempRoot root;
  // The first init uses a chosen password, so that the cases below can offer a different one and
  // the last step the same one.
  ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, "first-pw-123-of-the-db\n").status, 0);
  const std::string settings = ReadFile(root / "quenlor.conf");
  const std::string locator = ReadFile(root / "system32/zvUserdbInfo.uqf");
  EXPECT_EQ(PasswordIn(settings), "first-pw-123-of-the-db");

  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // Without --force the existing root is enough for a refusal, whatever the password. With it, the
  // database already there decides: no password or a wrong one cannot open it.
  const Case refused[] = {
      {{"init"}, ""},
      {{"init", "--password-stdin"}, "other-pw\n"},
      // Forced, an existing database is kept only with the password that opens it.
      {{"init", "--force"}, ""},
      {{"init", "--force", "--password-stdin"}, "wrong-pw\n"},
  };
  for (const Case& c : refused) {
    Outcome outcome = Quenlor(root, c.args, c.input);
    EXPECT_NE(outcome.status, 0) << outcome.output;
    // Compared byte for byte: a refused init may not even rewrite these files with new contents.
    EXPECT_EQ(ReadFile(root / "quenlor.conf"), settings);
    EXPECT_EQ(ReadFile(root / "system32/zvUserdbInfo.uqf"), locator);
    EXPECT_EQ(outcome.output.find("first-pw-123-of-the-db"), std::string::npos);
  }

  // The right password lets --force through, here with a changed value name. The doctor run after
  // it fails unless the new locator and the registry agree on that name.
  Outcome forced = Quenlor(root, {"init", "--force", "--password-stdin", "--value-name", "Other"}, "first-pw-123-of-the-db\n");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(Quenlor(root, {"doctor"}).status, 0);
}

TEST(CliInitTest, AFailedInitLeavesNothingBehind) {
  TempRoot root;
  // A directory where the hive file should be: the last step fails.
  std::filesystem::create_directories(root / "registry/HKEY_LOCAL_MACHINE.reg");
  Outcome failed = Quenlor(root, {"init"});
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.output.find("registry"), std::string::npos) << failed.output;
  // The settings, the locator and the database are made before the registry is written, so a
  // failure there has to take all three away again.
  for (const char* left : {"quenlor.conf", "system32/zvUserdbInfo.uqf", "data/accounts.db"}) {
    EXPECT_FALSE(std::filesystem::exists(root / left)) << left;
  }
  // So a second attempt starts afresh.
  std::filesystem::remove(root / "registry/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(Quenlor(root, {"init"}).status, 0);
  EXPECT_EQ(Quenlor(root, {"doctor"}).status, 0);
}

// An init that refuses, late or early, leaves the place exactly as it was:
// no system32/, registry/ or data/ directory, no root directory it made.
TEST(CliInitTest, ARefusedInitChangesNothing) {
  TempRoot place;
  // This file stands for somebody else's data. It lies outside the root that init is asked to
  // make, and it must outlive each refusal.
  place.Write("existing.db", "not a database", 0600);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"database exists", {"init", "--database", place / "existing.db"}, ""},
      {"kept database has no password", {"init", "--force", "--database", place / "existing.db"}, ""},
      {"wrong password for the kept one",
       {"init", "--force", "--password-stdin", "--database", place / "existing.db"},
       "a-long-enough-password\n"},
      {"short password", {"init", "--password-stdin"}, "short\n"},
      {"database in a missing place", {"init", "--database", "/proc/none/accounts.db"}, ""},
      {"group for a server",
       {"init", "--group", "0", "--password-stdin", "--database",
        "postgresql://localhost/db?sslmode=verify-full&channel_binding=require"},
       "a-long-enough-password\n"},
  };
  // Each password but "short" has more than the 16 characters init asks for, so the refusal comes
  // from the fault in the case's name. A path under /proc fails even for root, as no directory can
  // be made there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The root does not exist when a case begins, so a directory left by one case would fail that
    // case and not hide in the next.
    const std::string root = place / "root";
    std::vector<std::string> args = {"--root", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = Quenlor(place, args, c.input);
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(root)) << "left behind: " << root;
    EXPECT_TRUE(std::filesystem::exists(place / "existing.db"));
  }
  // In a root that exists, only what was there stays.
  std::filesystem::create_directories(place / "root");
  ::chmod((place / "root").c_str(), 0755);
  // Here the root is there beforehand: it has to stay, and stay empty, which also rules out
  // leftover subdirectories.
  Outcome refused = Quenlor(place, {"--root", place / "root", "init", "--database", place / "existing.db"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(place / "root"));
}

// A service group, tried with a real unprivileged user (nobody) in a group
// no other account is in: its members check logins and list the accounts,
// and cannot change them; others are told why they cannot read the settings.
class CliGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root may switch to another user and change a file's group freely. A skip in SetUp skips
    // the test body too.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run commands as another user";
    // Looks for a group id without an entry in the group database, from 47000 upwards. Such a
    // group has no members of its own and no name, so messages have to show it as a number.
    gid_ = 47000;
    while (::getgrgid(gid_) != nullptr) ++gid_;
    ::chmod(place_.path().c_str(), 0755);  // so that nobody may reach the root
  }
  // A directory below place_, which does not exist until init makes it, so that init chooses its
  // mode and group.
  std::string root() const { return place_ / "root"; }
  // Runs the command through setpriv as uid and gid 65534. A member gets gid_ as the one
  // supplementary group. For others the list is cleared, since they would otherwise inherit the
  // groups of the root process running the test.
  Outcome As(bool member, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--root", root()});
    return Quenlor(place_, args, input,
                   {"setpriv", "--reuid=65534", "--regid=65534",
                    member ? "--groups=" + std::to_string(gid_) : "--clear-groups", "--"});
  }
  Outcome AsRoot(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--root", root()});
    return Quenlor(place_, args, input);
  }
  // What a member can and cannot do.
  void ExpectMembersReadOnly() {
    // Needs an account alice with the password "pw-of-alice" and rights other than 99. Both
    // callers add her with rights 5.
    Outcome list = As(true, {"user", "list"});
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.out.find("alice"), std::string::npos) << list.output;
    EXPECT_EQ(As(true, {"user", "check", "alice", "--password-stdin", "--quiet"}, "pw-of-alice\n").status, 0);
    // Status 3 means that the check ran and the password was wrong. It differs from the 1 given
    // when the command itself fails, so a member who could not read the database would not pass
    // here.
    EXPECT_EQ(As(true, {"user", "check", "alice", "--password-stdin", "--quiet"}, "wrong-one\n").status, 3);
    // Adding, updating and deleting are tried in turn. The word "readonly" comes from SQLite's own
    // error, so the refusal is that of the database file and not of an earlier step. The input
    // matters only to add, as the others do not ask for a password.
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"user", "add", "evil", "--right", "99", "--password-stdin"},
          {"user", "update", "alice", "--right", "99"},
          {"user", "del", "alice"}}) {
      Outcome refused = As(true, change, "pw-of-evil\n");
      EXPECT_EQ(refused.status, 1) << refused.output;
      EXPECT_NE(refused.err.find("readonly"), std::string::npos) << refused.err;
    }
    // Read-only access is what a member is meant to have, so the doctor mentions it without
    // failing.
    Outcome doctor = As(true, {"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.output;
    EXPECT_NE(doctor.out.find("read-only for this user"), std::string::npos) << doctor.out;
    // Root looks at the table itself, so the test does not rest on the error messages alone: evil
    // is not there and alice's rights did not become 99.
    EXPECT_EQ(AsRoot({"user", "list", "--json"}).out.find("evil"), std::string::npos);
    EXPECT_NE(AsRoot({"user", "check", "alice", "--password-stdin"}, "pw-of-alice\n").out, "99\n");

    // The same uid without the group. The message has to give the owner, the mode and who may read
    // the file, so that the reader can tell that group membership is what they lack.
    Outcome stranger = As(false, {"user", "list"});
    EXPECT_EQ(stranger.status, 1);
    EXPECT_NE(stranger.err.find("permission denied on " + root() + "/quenlor.conf (owner root:" +
                                std::to_string(gid_) + ", mode 0640: readable by root and the members of the group " +
                                std::to_string(gid_) + ")"),
              std::string::npos)
        << stranger.err;
  }

  TempRoot place_;
  // Set by SetUp to a group id that is not in use. 0 would be root's own group.
  gid_t gid_ = 0;
};

TEST_F(CliGroupTest, InitWithAGroupGivesItReadOnlyAccess) {
  Outcome init = AsRoot({"init", "--group", std::to_string(gid_)});
  ASSERT_EQ(init.status, 0) << init.output;
  ASSERT_EQ(AsRoot({"user", "add", "alice", "--right", "5", "--password-stdin"}, "pw-of-alice\n").status, 0);
  ExpectMembersReadOnly();
  // Root's own changes keep the database readable by the group.
  ASSERT_EQ(AsRoot({"user", "add", "bob", "--right", "1", "--password-stdin"}, "pw-of-bobby\n").status, 0);
  // Root's write may create or replace files next to the database. The group must still be able to
  // read afterwards, or every change by root would lock the members out.
  EXPECT_NE(As(true, {"user", "list"}).out.find("bob"), std::string::npos);
  Outcome doctor = AsRoot({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.output;
  // A rollback journal instead of WAL: a WAL reader generally needs the shared-memory file beside
  // the database, which a member without write access can neither create nor change.
  EXPECT_NE(doctor.out.find("root:" + std::to_string(gid_) + " 0640; rollback journal"), std::string::npos)
      << doctor.out;

  // An unknown group is refused before anything is made.
  Outcome unknown = Quenlor(place_, {"--root", place_ / "other", "init", "--group", "no-such-group-q27"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no group named no-such-group-q27"), std::string::npos) << unknown.err;
  // The group name is looked up first, so not even the root directory is made.
  EXPECT_FALSE(std::filesystem::exists(place_ / "other"));
}

TEST_F(CliGroupTest, AnExistingRootIsConvertedAndTheDoctorChecksTheCompanionFiles) {
  ASSERT_EQ(AsRoot({"init"}).status, 0);
  ASSERT_EQ(AsRoot({"user", "add", "alice", "--right", "5", "--password-stdin"}, "pw-of-alice\n").status, 0);
  // Group read on the settings and the database, as for pam_userdb, is not
  // enough for a database in WAL mode.
  const std::string db = root() + "/data/accounts.db";
  for (const std::string& path : {root() + "/quenlor.conf", db, root() + "/data"}) {
    // A uid of -1 leaves the owner as it is and changes only the group. The directory gets 0750
    // because members need its execute bit to reach the file inside.
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), gid_), 0);
    ::chmod(path.c_str(), path == root() + "/data" ? 0750 : 0640);
  }
  EXPECT_NE(As(true, {"user", "list"}).status, 0);
  Outcome warned = AsRoot({"doctor"});
  // The advice gives the command with the group already filled in, and the next step runs exactly
  // that.
  EXPECT_NE(warned.out.find("`quenlor group " + std::to_string(gid_) + "`"), std::string::npos) << warned.out;

  Outcome converted = AsRoot({"group", std::to_string(gid_)});
  ASSERT_EQ(converted.status, 0) << converted.output;
  // A converted root has to pass the same checks as one made with init --group.
  ExpectMembersReadOnly();

  // A companion file that differs from the database is named.
  std::ofstream(db + "-journal").close();
  ::chmod((db + "-journal").c_str(), 0600);
  Outcome doctor = AsRoot({"doctor"});
  EXPECT_NE(doctor.status, 0);
  // The empty journal was made by root with mode 0600, while the database is 0640 for the group.
  // Members could read the one but not the other, so the doctor names both with their owners and
  // modes.
  EXPECT_NE(doctor.out.find(db + "-journal is root:root 0600, the database root:" + std::to_string(gid_) + " 0640"),
            std::string::npos)
      << doctor.out;
  // Removed again, so that the odd file does not stay beside the database.
  std::filesystem::remove(db + "-journal");
}

TEST(CliInitTest, RefusesARootOthersCouldReplace) {
  TempRoot place;
  // Set up like /tmp: open to everyone, with the sticky bit. That bit stops others from removing
  // entries they do not own, but not from making a missing directory first, so it does not make
  // init accept the place.
  std::filesystem::create_directories(place / "public");
  ::chmod((place / "public").c_str(), 01777);
  std::filesystem::create_directories(place / "group-root");
  ::chmod((place / "group-root").c_str(), 0775);
  struct Case {
    std::string root;
    const char* why;  // nullptr: init succeeds
  } cases[] = {
      {place / "public/root", "others can write"},
      {place / "public/a/b/root", "others can write"},
      {place / "group-root", "mode 0775"},
      {place / "fresh/root", nullptr},
  };
  // The path public/a/b/root has missing parents, so init has to judge the nearest directory that
  // exists. The last case also has a missing parent but nobody else can write above it, so it
  // succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Outcome outcome = Quenlor(place, {"--root", c.root, "init"});
    if (c.why == nullptr) {
      EXPECT_EQ(outcome.status, 0) << outcome.output;
      continue;
    }
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(c.why), std::string::npos) << outcome.output;
    // Looking for public/a catches a parent directory made before the refusal, which a check of
    // the root alone would miss.
    EXPECT_FALSE(std::filesystem::exists(place / "public/root"));
    EXPECT_FALSE(std::filesystem::exists(place / "public/a"));
    EXPECT_FALSE(std::filesystem::exists(place / "group-root/quenlor.conf"));
  }
}

TEST(CliEnvironmentTest, APrivilegedRunIgnoresTheEnvironment) {
  // A set-user-ID copy of the command: whoever starts it must not be able to
  // point it at a machine root of their choosing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy for another user";
  TempRoot root;
  ASSERT_EQ(Quenlor(root, {"init"}).status, 0);
  const std::string copy = root / "quenlor-setuid";
  // The macro is a string literal from the build, joined to "/quenlor" by the compiler.
  std::filesystem::copy_file(QUENLOR_BINARY_DIR "/quenlor", copy);
  // The owner is changed before the mode: on Linux chown clears the set-user-ID bit of an
  // executable, so the other order would leave an ordinary copy and test nothing.
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
  // Started through a shell so that QUENLOR_ROOT is set for this one run. The caller's real uid is
  // 0 and the effective one 65534, and this difference marks the run as privileged. Error messages
  // are joined to the output, so both are searched.
  const std::string command = "QUENLOR_ROOT=" + testing::ShellQuote(root.path()) + " " + testing::ShellQuote(copy) + " doctor --json 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until fread returns 0, so output longer than the buffer arrives in pieces and is not cut
  // at 4096 bytes.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  // With the variable ignored, the command falls back to /etc/quenlor. It need not exist: that its
  // path is named and the test's root is not is enough.
  EXPECT_NE(output.find("/etc/quenlor"), std::string::npos) << output;
  EXPECT_EQ(output.find(root.path()), std::string::npos) << output;
}

TEST(CliRekeyTest, RekeyGivesTheDatabaseAFreshRawKeyInPlace) {
  TempRoot root;
  ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, "chosen-pw-123-of-the-db\n").status, 0);
  ASSERT_EQ(Quenlor(root, {"user", "add", "alice", "--right", "7", "--password-stdin"}, "secret-a\n").status, 0);
  const std::string database = root / "data/accounts.db";
  const std::string settings_path = root / "quenlor.conf";
  {
    std::ofstream extra(settings_path, std::ios::app);
    extra << "; kept as it is\n";
  }
  const std::string before = ReadFile(settings_path);
  // Counts temporary and recovery files directly in the root, where the settings live;
  // subdirectories are not searched. Each bool adds 0 or 1.
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      const std::string name = entry.path().filename().string();
      n += name.find(".tmp-") != std::string::npos || name.find(".rekey") != std::string::npos;
    }
    return n;
  };

  {
    // Another user of the file: refused, nothing changed.
    auto held = engines::Open({database, "chosen-pw-123-of-the-db"});
    // The connection held has to stay open while the command runs. It closes at the end of this
    // block, which lets the next rekey have the database to itself.
    Outcome refused = Quenlor(root, {"rekey"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("in use by another process"), std::string::npos) << refused.output;
    EXPECT_EQ(ReadFile(settings_path), before);
    EXPECT_EQ(leftovers(), 0u);
  }

  // Nobody else has the database open now. The old key was a chosen password, so this run also
  // turns a passphrase into a raw key.
  Outcome rekeyed = Quenlor(root, {"rekey"});
  ASSERT_EQ(rekeyed.status, 0) << rekeyed.output;
  const std::string after = ReadFile(settings_path);
  const std::string key = PasswordIn(after);
  EXPECT_TRUE(IsRawKey(key)) << key.size();
  EXPECT_EQ(rekeyed.output.find(key), std::string::npos);
  // The line init wrote and the one added by hand both survive: rekey changes the password and
  // does not write the settings afresh.
  EXPECT_NE(after.find("CodePage = UTF-8\n"), std::string::npos) << after;
  EXPECT_NE(after.find("; kept as it is\n"), std::string::npos) << after;
  struct stat st {};
  ASSERT_EQ(::stat(settings_path.c_str(), &st), 0);
  // A rewritten file could come out with wider permissions, so the mode is checked again after the
  // new key is in it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers(), 0u);
  // The old password must no longer open the file. Otherwise rekey would have changed the settings
  // but not the database.
  EXPECT_THROW(engines::Open({database, "chosen-pw-123-of-the-db"}), std::exception);
  Outcome check = Quenlor(root, {"user", "check", "alice", "--password-stdin"}, "secret-a\n");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find('7'), std::string::npos) << check.output;

  // Again: another fresh key, the accounts still there.
  ASSERT_EQ(Quenlor(root, {"rekey"}).status, 0);
  const std::string second = PasswordIn(ReadFile(settings_path));
  // This time the change is from one raw key to another. A repeated key would mean that it was not
  // drawn afresh.
  EXPECT_NE(second, key);
  EXPECT_EQ(Quenlor(root, {"user", "check", "alice", "--password-stdin"}, "secret-a\n").status, 0);

  // With the password in a file of its own, that file gets the new key and
  // the settings stay as they are.
  const std::string password_file = root / "database-password";
  // Starts with the key in force, as the commands will take the password from this file and not
  // from the settings.
  root.Write("database-password", second + "\n");
  ASSERT_EQ(::chmod(password_file.c_str(), 0600), 0);
  ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", password_file.c_str(), 1);
  Outcome from_file = Quenlor(root, {"rekey"});
  const std::string in_file = ReadFile(password_file);
  // This check has to run while the variable is set: the settings still hold the previous key,
  // which no longer opens the database. The variable is removed before the expectations, so that
  // it does not reach other tests in this process.
  Outcome check_after = Quenlor(root, {"user", "check", "alice", "--password-stdin"}, "secret-a\n");
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
  EXPECT_EQ(from_file.status, 0) << from_file.output;
  // The last byte is cut off before the comparison, as the file ends with a newline that IsRawKey
  // would refuse.
  EXPECT_TRUE(IsRawKey(in_file.substr(0, in_file.size() - 1)) && in_file.back() == '\n');
  EXPECT_NE(in_file, second + "\n");
  EXPECT_EQ(PasswordIn(ReadFile(settings_path)), second);
  EXPECT_EQ(check_after.status, 0) << check_after.output;
}

// A rekey interrupted at any point leaves its recovery file with both keys;
// the doctor reports it and the next rekey finds the key that opens the
// database, stores it, and then does its own work. Each case is a state a
// killed rekey can leave.
TEST(CliRekeyTest, TheNextRekeyFinishesOrRollsBackAnInterruptedOne) {
  const std::string old_key = "chosen-pw-123-of-the-db";
  // 64 equal hex digits between the quotes give a well-formed raw key that is easy to recognise.
  // The third key stands for a database that neither entry of the recovery file opens.
  const std::string new_key = "x'" + std::string(64, 'b') + "'";
  const std::string other_key = "x'" + std::string(64, 'c') + "'";
  struct Case {
    std::string name;
    std::string database_key;  // the key the database has
    std::string recovery;      // the recovery file's contents
    int status;                // of the next rekey
    std::string said;
  };
  const std::string both = "# left\nOldPassword = " + old_key + "\nNewPassword = " + new_key + "\nJournalMode = wal\n";
  // The key the database has decides the outcome. If the old one opens it, the change is rolled
  // back; if the new one does, it is finished; if neither does, rekey exits with 1 and keeps the
  // file. The third case holds a bare key with no field names and must be understood as the new
  // key.
  const Case cases[] = {
      {"killed before the database changed", old_key, both, 0, "rolled back"},
      {"killed after the database changed", new_key, both, 0, "finished"},
      {"an earlier version's file, the new key alone", new_key, new_key + "\n", 0, "finished"},
      {"neither key opens the database", other_key, both, 1, "the file is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, old_key + "\n").status, 0);
    ASSERT_EQ(Quenlor(root, {"user", "add", "alice", "--right", "7", "--password-stdin"}, "password-a\n").status, 0);
    const std::string database = root / "data/accounts.db";
    // Brings the database to the state of the case. The settings keep the old key throughout, as
    // they would if the run had stopped before storing the new one.
    if (c.database_key != old_key) (void)engines::RekeySqlCipher({database, old_key}, c.database_key);
    root.Write("quenlor.conf.rekey", c.recovery);
    root.Write("quenlor.conf.tmp-Ab12Cd", "DatabasePassword = " + new_key + "\n");  // a killed writer's
    // Taken before the doctor and the rekey run, for the failing case, in which nothing may
    // change.
    const std::string settings = ReadFile(root / "quenlor.conf");

    Outcome doctor = Quenlor(root, {"doctor"});
    // The recovery file is enough to fail the doctor, even in the first case, where the settings
    // still open the database.
    EXPECT_NE(doctor.status, 0) << doctor.output;
    EXPECT_NE(doctor.output.find("unfinished `quenlor rekey`"), std::string::npos) << doctor.output;

    Outcome rekeyed = Quenlor(root, {"rekey"});
    EXPECT_EQ(rekeyed.status, c.status) << rekeyed.output;
    EXPECT_NE(rekeyed.output.find(c.said), std::string::npos) << rekeyed.output;
    // The half-written settings copy holds a key too. It is cleared away even when the recovery
    // itself fails, since this line runs before the branch on the status.
    EXPECT_FALSE(std::filesystem::exists(root / "quenlor.conf.tmp-Ab12Cd"));
    for (const std::string& key : {old_key, new_key, other_key}) EXPECT_EQ(rekeyed.output.find(key), std::string::npos);
    if (c.status != 0) {
      // Both files have to stay as they were: no key could be shown to work, and the recovery file
      // may be the one place where the new key is written down.
      EXPECT_EQ(ReadFile(root / "quenlor.conf"), settings);
      EXPECT_EQ(ReadFile(root / "quenlor.conf.rekey"), c.recovery);
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "quenlor.conf.rekey"));
    const std::string key = PasswordIn(ReadFile(root / "quenlor.conf"));
    // new_key would pass the raw key test as well. That the key differs shows that rekey went on
    // to its own work after the recovery and did not stop there.
    EXPECT_TRUE(IsRawKey(key) && key != new_key) << "a fresh key after the recovery";
    // The recovery file recorded WAL as the journal mode, so the database has to be back in it
    // once the work is done.
    EXPECT_EQ(engines::Open({database, key})->Query("PRAGMA journal_mode", {}).rows.at(0).at(0).text(), u"wal");
    EXPECT_EQ(Quenlor(root, {"user", "check", "alice", "--password-stdin"}, "password-a\n").status, 0);
    EXPECT_EQ(Quenlor(root, {"doctor"}).status, 0);
  }
}

// The doctor tells a raw key from a passphrase (which costs a key
// derivation on every open), in text and JSON, showing neither.
TEST(CliDoctorTest, SaysWhetherTheDatabaseKeyIsRawOrAPassphrase) {
  TempRoot root;
  const std::string chosen = "chosen-pw-123-of-the-db";
  ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, chosen + "\n").status, 0);
  // Both rounds use the same root and depend on their order: the chosen passphrase first, then the
  // raw key that rekey puts in its place.
  for (const bool rekeyed : {false, true}) {
    if (rekeyed) {
      ASSERT_EQ(Quenlor(root, {"rekey"}).status, 0);
    }
    const std::string password = PasswordIn(ReadFile(root / "quenlor.conf"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"}, {"doctor", "--json"}}) {
      SCOPED_TRACE(std::string(rekeyed ? "after rekey, " : "passphrase, ") + args.back());
      Outcome doctor = Quenlor(root, args);
      EXPECT_EQ(doctor.status, 0) << doctor.output;
      EXPECT_NE(doctor.output.find("database key"), std::string::npos) << doctor.output;
      EXPECT_NE(doctor.output.find(rekeyed ? "a raw key" : "a passphrase"), std::string::npos) << doctor.output;
      EXPECT_EQ(doctor.output.find(password), std::string::npos) << doctor.output;
      // Also catches a key shown in part. For a raw key, position 2 skips the x' and takes the
      // first 16 hex digits; for the passphrase the piece is "osen-pw-123-of-t".
      EXPECT_EQ(doctor.output.find(password.substr(2, 16)), std::string::npos) << doctor.output;
    }
  }
}

// Rekey replaces the DatabasePassword line the settings reader takes (the
// last, however its name is cased or surrounded by blanks, after a byte
// order mark) and keeps every other byte: else the database would get a
// new key while the settings still give the old one.
TEST(CliRekeyTest, RekeyReplacesTheLineInForceWhateverItsSpelling) {
  const std::string pw = "chosen-pw-123-of-the-db";
  struct Case {
    std::string settings;  // {pw}: the password in force
    std::string expected;  // {key}: the new key
  };
  // In the first two cases the last line counts and the stale one stays. In the third, the
  // commented line after the password must not be taken for it. In the fourth, "\tdatabasepassword
  // =  {pw} \r\n" becomes "\tDatabasePassword = {key} \r\n": the name and the blanks around the
  // equals sign take the standard form, while the tab in front and the blank and CR behind the
  // value stay.
  const Case cases[] = {
      {"DatabasePassword = stale-earlier-line\n\vDatabasePassword = {pw}\nCodePage = UTF-8\n",
       "DatabasePassword = stale-earlier-line\n\vDatabasePassword = {key}\nCodePage = UTF-8\n"},
      {"DatabasePassword = stale-earlier-line\nDatabasePassword\f= {pw}\f\n",
       "DatabasePassword = stale-earlier-line\nDatabasePassword = {key}\f\n"},
      {"\xEF\xBB\xBF" "DatabasePassword = {pw}\n; DatabasePassword = commented-out\n",
       "\xEF\xBB\xBF" "DatabasePassword = {key}\n; DatabasePassword = commented-out\n"},
      {"# a CRLF file\r\n\tdatabasepassword =  {pw} \r\nCodePage = UTF-8\r\n",
       "# a CRLF file\r\n\tDatabasePassword = {key} \r\nCodePage = UTF-8\r\n"},
  };
  // Replaces the first occurrence only and returns the text unchanged if there is none. It is used
  // both ways: to put the password into a template, and to turn the unpredictable new key back
  // into {key}.
  auto with = [](std::string text, const std::string& mark, const std::string& value) {
    const size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), value);
    return text;
  };
  for (const Case& c : cases) {
    TempRoot root;
    ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, pw + "\n").status, 0);
    ASSERT_EQ(Quenlor(root, {"user", "add", "alice", "--right", "7", "--password-stdin"}, "secret-a\n").status, 0);
    // Replaces what init wrote by the spelling under test, with the same password in force, so the
    // database still opens.
    root.Write("quenlor.conf", with(c.settings, "{pw}", pw));

    Outcome rekeyed = Quenlor(root, {"rekey"});
    ASSERT_EQ(rekeyed.status, 0) << c.settings << rekeyed.output;
    const std::string after = ReadFile(root / "quenlor.conf");
    // Parsed with the program's own reader, because PasswordIn would return the stale first line
    // in two of the cases.
    platform::Settings parsed;
    EXPECT_TRUE(platform::ParseSettingsText(after, parsed, nullptr)) << after;
    const std::string key(parsed.DatabasePassword());
    // On failure the message says which kind of wrong value was found without printing the value.
    EXPECT_TRUE(IsRawKey(key)) << with(c.settings, "{pw}", key == pw ? "the old password" : "not a raw key");
    // With the key turned back into its mark, the whole file is compared, so one changed byte
    // elsewhere fails the test.
    EXPECT_EQ(with(after, key, "{key}"), c.expected);
    // The login needs the database opened with the key now in the settings, so it shows that the
    // two still agree.
    Outcome check = Quenlor(root, {"user", "check", "alice", "--password-stdin"}, "secret-a\n");
    EXPECT_EQ(check.status, 0) << c.settings << check.output;
  }
}

TEST(CliInitTest, AGivenDatabasePasswordMustBeLongEnough) {
  struct Case {
    std::vector<std::string> extra;
    std::string password;
    bool accepted;
  };
  // The limit is 16 characters: 15 are refused and 16 accepted. The second password has 6
  // characters of 3 bytes each, and its 18 bytes would pass if bytes were counted. The option
  // --weak-password lifts the limit.
  const Case cases[] = {
      {{}, "fifteen-chars-x", false},
      {{}, "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81", false},  // 6 characters, 18 bytes
      {{}, "sixteen-chars-xy", true},
      {{"--weak-password"}, "short", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    TempRoot root;
    std::vector<std::string> args = {"init", "--password-stdin"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome init = Quenlor(root, args, c.password + "\n");
    EXPECT_EQ(init.status == 0, c.accepted) << init.output;
    EXPECT_EQ(init.output.find(c.password), std::string::npos) << init.output;
    if (!c.accepted) {
      EXPECT_NE(init.output.find("shorter than 16 characters"), std::string::npos) << init.output;
      // The length is checked before anything is stored, so a refused password leaves no settings
      // file.
      EXPECT_FALSE(std::filesystem::exists(root / "quenlor.conf"));
    }
  }
}

// A password that also occurs elsewhere in the output is masked only where it
// is the password's value.
TEST(CliDoctorTest, MasksOnlyThePasswordValue) {
  TempRoot root;
  // A password of one letter that also occurs in paths and in the doctor's own words. It is below
  // the length limit, hence --weak-password.
  ASSERT_EQ(Quenlor(root, {"init", "--password-stdin", "--weak-password"}, "o\n").status, 0);
  Outcome doctor = Quenlor(root, {"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.output;
  // The path has to come out whole. If each "o" in the output were masked, the name quenlor.conf
  // itself would be broken up.
  EXPECT_NE(doctor.output.find(root / "quenlor.conf"), std::string::npos) << doctor.output;
  EXPECT_NE(doctor.output.find("Jet OLEDB:Database Password=********;"), std::string::npos) << doctor.output;
  EXPECT_EQ(doctor.output.find("Password=o;"), std::string::npos) << doctor.output;
}

// Each case breaks one thing in a root that init has just made. The doctor follows the lookup in
// order, so the step it reports as failed has to be the one that was damaged and not a later
// result of it.
TEST(CliDoctorTest, SaysWhereTheLookupFails) {
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> damage;
    // The step's name as the doctor prints it, which is the same in the text and in the JSON.
    std::string failed_step;
    // For a link of the lookup that is refused: its path under the root ("" =
    // the root) and what the step must say about it.
    const char* link = nullptr;
    const char* why = nullptr;
    bool needs_root = false;  // gives a file to uid 65534
  };
  // Returns a function that sets the mode of one path when the case runs, because the root does
  // not exist yet while the table is built. An empty path means the root itself.
  auto chmod = [](const char* rel, mode_t mode) {
    return [rel, mode](const TempRoot& r) { ::chmod((*rel ? r / rel : r.path()).c_str(), mode); };
  };
  const Case cases[] = {
      {"no locator", [](const TempRoot& r) { std::filesystem::remove(r / "system32/zvUserdbInfo.uqf"); },
       "locator file"},
      {"damaged locator",
       [](const TempRoot& r) {
         encoding::Record bad{};
         // A first number of 2000 cannot be decoded. The file itself is present and readable, so
         // the failure belongs to the sub key and not to the locator file.
         bad[0] = 2000;
         r.Write("system32/zvUserdbInfo.uqf", locator::LocatorBytes(bad, bad), 0644);
       },
       "sub key"},
      {"no registry", [](const TempRoot& r) { std::filesystem::remove(r / "registry/HKEY_LOCAL_MACHINE.reg"); },
       "registry key"},
      {"locator names another value",
       [](const TempRoot& r) {
         // The sub key is the one init uses by default, so the registry key is found and the
         // lookup fails one step later, at the value.
         locator::WriteLocatorFile(r / "system32/zvUserdbInfo.uqf", u"Software\\Quenlor", u"Missing");
       },
       "registry value"},
      {"settings readable by others", [](const TempRoot& r) { ::chmod((r / "quenlor.conf").c_str(), 0644); },
       "settings"},
      {"wrong password",
       [](const TempRoot& r) {
         std::filesystem::remove(r / "quenlor.conf");
         // These settings are valid in form and mode, so the settings step passes and the wrong
         // password shows only when the database is opened.
         r.Write("quenlor.conf", "DatabasePassword = not-the-password\n", 0600);
       },
       "database"},
      {"no database", [](const TempRoot& r) { std::filesystem::remove(r / "data/accounts.db"); }, "database"},
      {"root writable by its group", chmod("", 0775), "machine root", "", "mode 0775"},
      {"settings writable by its group", chmod("quenlor.conf", 0620), "settings", "quenlor.conf", "mode 0620"},
      {"settings a FIFO",
       [](const TempRoot& r) {
         // The file has to go first, as mkfifo fails on a path that exists. Opening a FIFO for
         // reading waits for a writer, so the doctor must look at the file type first or it would
         // hang here.
         std::filesystem::remove(r / "quenlor.conf");
         ::mkfifo((r / "quenlor.conf").c_str(), 0600);
       },
       "settings", "quenlor.conf", "not a regular file"},
      {"system32 writable by others", chmod("system32", 0757), "system directory", "system32", "mode 0757"},
      {"locator writable by its group", chmod("system32/zvUserdbInfo.uqf", 0664), "locator file",
       "system32/zvUserdbInfo.uqf", "mode 0664"},
      {"registry directory writable by its group", chmod("registry", 0775), "registry key", "registry",
       "mode 0775"},
      {"hive of another owner",
       [](const TempRoot& r) { ::chown((r / "registry/HKEY_LOCAL_MACHINE.reg").c_str(), 65534, 65534); },
       "registry key", "registry/HKEY_LOCAL_MACHINE.reg", "uid 65534", true},
      {"misspelt setting",
       [](const TempRoot& r) {
         // The value after a misspelt name might well be the password, so the doctor must not
         // repeat it. The search for "typo" below checks that.
         std::ofstream(r / "quenlor.conf", std::ios::app) << "DatabasePasword = typo\n";
       },
       "settings"},
      {"unknown code page",
       [](const TempRoot& r) { std::ofstream(r / "quenlor.conf", std::ios::app) << "CodePage = GKB\n"; },
       "settings"},
      {"account table replaced by a view",
       [](const TempRoot& r) {
         // Uses the right password, so the database opens. The view offers columns under the names
         // the program uses, so the doctor has to notice that UcAccount is not a table.
         auto conn = engines::Open({r / "data/accounts.db", "Pw-of-the-db-4242"});
         conn->Execute("DROP TABLE UcAccount", {});
         conn->Execute("CREATE VIEW UcAccount AS SELECT 1 AS xID, 'u' AS xName, '' AS xStr1, 1 AS xRight, "
                       "'' AS xRight1, 1 AS xIsUsed",
                       {});
       },
       "database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file to another owner, so without it this case is left out and the
    // others still run.
    if (c.needs_root && ::geteuid() != 0) continue;  // CI runs it as root
    TempRoot root;
    ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, "Pw-of-the-db-4242\n").status, 0);
    c.damage(root);
    Outcome text = Quenlor(root, {"doctor"});
    EXPECT_EQ(text.status, 1) << text.output;
    EXPECT_NE(text.output.find("fails at step \"" + c.failed_step + "\""), std::string::npos) << text.output;
    if (c.link != nullptr) {
      // The failing step names the link and why.
      const std::string line = "[FAIL] " + c.failed_step + ": ";
      const size_t at = text.output.find(line);
      ASSERT_NE(at, std::string::npos) << text.output;
      // Cut down to the one failing line, so that a path or reason named in another step does not
      // count.
      const std::string detail = text.output.substr(at, text.output.find('\n', at) - at);
      const std::string link = *c.link ? root / c.link : root.path();
      bool named = false;  // the whole path, not a longer one it begins
      // Tries each place where the path occurs and accepts it only before a blank or a colon. For
      // the case of the root itself, "<root>/quenlor.conf" begins with the same text but goes on
      // with a slash, so it does not count as naming the root.
      for (size_t i = detail.find(link); i != std::string::npos && !named; i = detail.find(link, i + 1)) {
        named = std::string(" :").find(detail[i + link.size()]) != std::string::npos;
      }
      EXPECT_TRUE(named) << detail;
      EXPECT_NE(detail.find(c.why), std::string::npos) << detail;
    }
    Outcome json = Quenlor(root, {"doctor", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.output.find("\"failed_step\": \"" + c.failed_step + "\""), std::string::npos) << json.output;
    for (const std::string& output : {text.output, json.output}) {
      // Neither the database's password, the wrong one nor the misspelt setting's value may
      // appear, since a failing doctor's output is likely to be passed on to others.
      EXPECT_EQ(output.find("Pw-of-the-db-4242"), std::string::npos) << output;
      EXPECT_EQ(output.find("not-the-password"), std::string::npos) << output;
      EXPECT_EQ(output.find("typo"), std::string::npos) << output;
    }
  }
  // A root that was never set up has to give an ordinary failure with status 1, like a damaged
  // one.
  TempRoot empty;
  Outcome bare = Quenlor(empty, {"doctor"});
  EXPECT_EQ(bare.status, 1);
}

// Names held by many active rows are legal but make a wrong password cost
// one verification per row: the doctor names them, without failing.
TEST(CliDoctorTest, NamesHeldByManyActiveRows) {
  TempRoot root;
  ASSERT_EQ(Quenlor(root, {"init", "--password-stdin"}, "Pw-of-the-db-4242\n").status, 0);
  Outcome clean = Quenlor(root, {"doctor"});
  EXPECT_NE(clean.output.find("[ ok ] duplicate names: no name is held by more than 8 active rows"), std::string::npos)
      << clean.output;
  {
    auto conn = engines::Open({root / "data/accounts.db", "Pw-of-the-db-4242"});
    // Writes the rows straight into the table, since the program's own import refuses a second
    // active account of the same name. The stored password does not matter, as nobody logs in
    // here.
    auto add = [&](const char* name, int rows, int is_used) {
      for (int i = 0; i < rows; ++i) {
        conn->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xIsUsed) VALUES (?, 'pw', 1, ?)",
                      {Value::Text(platform::Utf8ToUtf16(name)), Value::Integer(is_used)});
      }
    };
    // The limit is more than 8 active rows. So 12 and 9 are reported and exactly 8 is not, 20
    // inactive rows do not count, and the 5 inactive ones added to "nine" must not turn its 9 into
    // 14.
    add("crowd", 12, 1);
    add("nine", 9, 1);
    add("eight", 8, 1);
    add("asleep", 20, 0);
    add("nine", 5, 0);
  }
  Outcome text = Quenlor(root, {"doctor"});
  // A warning leaves the exit status at 0, as logins still work with such names.
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("[warn] duplicate names: \"crowd\" is held by 12 active rows; \"nine\" is held by 9 "
                             "active rows (more than 8): a wrong password for such a name costs one verification per row"),
            std::string::npos)
      << text.output;
  for (const char* quiet : {"eight", "asleep"}) EXPECT_EQ(text.output.find(quiet), std::string::npos) << quiet;
  Outcome json = Quenlor(root, {"doctor", "--json"});
  // Parsed and not merely searched, so that the quotes around the names inside the detail have to
  // be escaped properly.
  const nlohmann::json steps = nlohmann::json::parse(json.output).at("steps");  // throws on invalid JSON
  const auto step = std::find_if(steps.begin(), steps.end(),
                                 [](const nlohmann::json& s) { return s.at("step") == "duplicate names"; });
  ASSERT_NE(step, steps.end()) << json.output;
  EXPECT_EQ(step->at("status"), "warn");
  EXPECT_NE(step->at("detail").get<std::string>().find("\"crowd\" is held by 12 active rows"), std::string::npos);
}

// A server deployment: the URI goes into the registry value as it is, the
// role's password into the settings, and never into the URI.
TEST(CliServerTest, InitOnAServerDatabase) {
  // The server comes from the environment; without it the test is skipped and does not fail.
  auto server = testing::PgTestServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)";
  testing::PgTestSchema schema(*server);
  const std::string uri = schema.Uri();
  // Puts a password into the user part by rebuilding everything up to the first @ and keeping the
  // host, database and parameters.
  const std::string with_user_password = "postgresql://quenlor:uri-pw-31@" + uri.substr(uri.find('@') + 1);

  struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string says;
  };
  // Two cases put a password into the URI, which would end up in the registry. In libpq,
  // sslmode=require encrypts without checking the certificate, so the server stays unproven.
  // Anyone can create a socket in /tmp, hence the demand for requirepeer. The last case asks for
  // verification but names no CA file to verify against.
  const Refusal refused[] = {
      {"password in the user part", {"init", "--database", with_user_password, "--password-stdin"},
       server->password + "\n", "carries a password"},
      {"password as a parameter", {"init", "--database", testing::WithUriParam(uri, "password=uri-pw-31"), "--password-stdin"},
       server->password + "\n", "carries a password"},
      {"no password given", {"init", "--database", uri}, "", "--password-stdin"},
      {"password refused", {"init", "--database", uri, "--password-stdin"}, "wrong-password-77-x\n", "cannot create"},
      {"server not proven", {"init", "--database", testing::WithUriParam(uri, "sslmode=require"), "--password-stdin"},
       server->password + "\n", "without proving who it is"},
      {"socket nobody vouches for",
       {"init", "--database", "postgresql://quenlor@%2Ftmp/quenlor_test", "--password-stdin"},
       server->password + "\n", "requirepeer"},
      {"root certificate not named",
       {"init", "--database", uri.substr(0, uri.find('?')) + "?sslmode=verify-full&channel_binding=require",
        "--password-stdin"},
       server->password + "\n", "needs sslrootcert=<CA file>"},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.what);
    TempRoot root;
    Outcome outcome = Quenlor(root, r.args, r.input);
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(r.says), std::string::npos) << outcome.output;
    for (const char* secret : {"uri-pw-31", "wrong-password-77-x"}) EXPECT_EQ(outcome.output.find(secret), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(server->password), std::string::npos);
    // The refusal comes before the settings are written, even in the case where the server had to
    // be asked first.
    EXPECT_FALSE(std::filesystem::exists(root / "quenlor.conf"));
  }

  TempRoot root;
  Outcome init = Quenlor(root, {"init", "--database", uri, "--password-stdin"}, server->password + "\n");
  ASSERT_EQ(init.status, 0) << init.output;
  EXPECT_EQ(init.output.find(server->password), std::string::npos);
  EXPECT_EQ(PasswordIn(ReadFile(root / "quenlor.conf")), server->password);
  Users users;
  // The URI appears in the data source unchanged and the password is added from the settings, in
  // the same form as for a local file.
  EXPECT_EQ(accounts::Maintenance::ConnectionText(users), u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=" + platform::Utf8ToUtf16(uri) +
                                         u";Jet OLEDB:Database Password=" + platform::Utf8ToUtf16(server->password) + u";");
  // A name outside ASCII also checks that text reaches the server and comes back in the right
  // encoding.
  ASSERT_EQ(users.AddUser(u"Zo\u00eb", u"pw", 4), 0);
  EXPECT_EQ(users.CheckUser(u"Zo\u00eb", u"pw"), 4);
  // Again with --force: the table and its rows are kept.
  Outcome again = Quenlor(root, {"init", "--force", "--database", uri, "--password-stdin"}, server->password + "\n");
  EXPECT_EQ(again.status, 0) << again.output;
  // The same account still logs in with its rights of 4, so --force used the existing table and
  // did not make a new one.
  EXPECT_EQ(users.CheckUser(u"Zo\u00eb", u"pw"), 4);
}

TEST(CliServerTest, DoctorTellsServerFaultsApart) {
  auto server = testing::PgTestServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)";
  // Changes the registry value behind init's back, because init itself refuses several of these
  // URIs.
  auto set_data_source = [](const TempRoot& r, const std::string& data_source) {
    platform::ModifyHiveFile(r / "registry/HKEY_LOCAL_MACHINE.reg", platform::HKEY_LOCAL_MACHINE, [&](platform::Hive& hive) {
      hive.SetString(u"Software\\Quenlor", u"DatabasePath", platform::Utf8ToUtf16(data_source));
    });
  };
  struct Case {
    const char* name;
    std::function<void(const TempRoot&, const testing::PgTestSchema&)> damage;
    std::string failed_step;  // empty: all is well
    std::string says;
  };
  // Where the failed step is empty, the doctor has to pass and still say the given text. So a
  // password inside the URI, which init refuses, is reported here without failing the run.
  const Case cases[] = {
      {"healthy", [](const TempRoot&, const testing::PgTestSchema&) {}, "", "owner quenlor) has every column"},
      {"root certificate not named",
       [&](const TempRoot& r, const testing::PgTestSchema& s) {
         const std::string uri = s.Uri();
         set_data_source(r, uri.substr(0, uri.find('?')) + "?sslmode=verify-ca&channel_binding=require");
       },
       "server identity", "PGSSLROOTCERT or ~/.postgresql/root.crt"},
      {"password refused",
       [](const TempRoot& r, const testing::PgTestSchema&) {
         std::filesystem::remove(r / "quenlor.conf");
         r.Write("quenlor.conf", "DatabasePassword = not-the-password\n", 0600);
       },
       "login", "refused"},
      {"table missing",
       [&](const TempRoot&, const testing::PgTestSchema& s) {
         // The login still works, so this fault has to be reported at the table and not at the
         // server or the login.
         engines::Open(s.Params())->Execute("DROP TABLE UcAccount", {});
       },
       "account table", "no table UcAccount"},
      {"server down",
       [&](const TempRoot& r, const testing::PgTestSchema& s) { set_data_source(r, testing::DownServerUri(s.Uri())); },
       "server", "is the server down"},
      {"password in the URI",
       [&](const TempRoot& r, const testing::PgTestSchema& s) {
         const std::string uri = s.Uri();
         set_data_source(r, "postgresql://quenlor:uri-pw-31@" + uri.substr(uri.find('@') + 1));
       },
       "", "carries a password of its own"},
      {"server not proven",
       [&](const TempRoot& r, const testing::PgTestSchema& s) {
         // With prefer, libpq carries on without channel binding if the server does not offer it,
         // so this setting does not prove the server's identity.
         set_data_source(r, testing::WithUriParam(s.Uri(), "channel_binding=prefer"));
       },
       "server identity", "without proving who it is"},
      {"server not proven, but allowed",
       [&](const TempRoot& r, const testing::PgTestSchema& s) {
         set_data_source(r, testing::WithUriParam(s.Uri(), "channel_binding=prefer"));
         std::filesystem::remove(r / "quenlor.conf");
         // The URI is the same as in the case before, but the setting allows it. The file is
         // replaced as a whole, so the right password has to be written again.
         r.Write("quenlor.conf", "DatabasePassword = " + server->password + "\nAllowUnverifiedServer = yes\n", 0600);
       },
       "", "AllowUnverifiedServer = yes (unsafe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new schema and a new root for each case, as one of them drops the table and others rewrite
    // the registry or the settings.
    testing::PgTestSchema schema(*server);
    TempRoot root;
    ASSERT_EQ(Quenlor(root, {"init", "--database", schema.Uri(), "--password-stdin"}, server->password + "\n").status, 0);
    c.damage(root, schema);
    Outcome text = Quenlor(root, {"doctor"});
    Outcome json = Quenlor(root, {"doctor", "--json"});
    // Checked for the passing cases too, where this text is the one sign that the doctor noticed
    // anything.
    EXPECT_NE(text.output.find(c.says), std::string::npos) << text.output;
    if (c.failed_step.empty()) {
      EXPECT_EQ(text.status, 0) << text.output;
      EXPECT_NE(json.output.find("\"ok\": true"), std::string::npos) << json.output;
    } else {
      EXPECT_EQ(text.status, 1) << text.output;
      EXPECT_NE(text.output.find("fails at step \"" + c.failed_step + "\""), std::string::npos) << text.output;
      EXPECT_NE(json.output.find("\"failed_step\": \"" + c.failed_step + "\""), std::string::npos) << json.output;
    }
    for (const std::string& output : {text.output, json.output}) {
      for (const std::string& secret : {server->password, std::string("not-the-password"), std::string("uri-pw-31")}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
      }
    }
  }
}

TEST(CliLocatorTest, EncodeAndDecode) {
  TempRoot root;
  const std::string file = root / "loc.uqf";
  // CJK, and a character outside the 16-bit range (a surrogate pair).
  ASSERT_EQ(Quenlor(root, {"locator", "encode", "Software\\\xe7\x94\xa8\xe6\x88\xb7", "Db\xf0\x9f\x98\x80", file}).status, 0);
  // Two short texts still make a file of 4096 bytes.
  EXPECT_EQ(ReadFile(file).size(), 4096u);
  Outcome decoded = Quenlor(root, {"locator", "decode", file});
  EXPECT_EQ(decoded.status, 0);
  // The texts come back exactly, without any filling from the records and with the surrogate pair
  // joined into one character again.
  EXPECT_EQ(decoded.output, "sub key:    Software\\\xe7\x94\xa8\xe6\x88\xb7\nvalue name: Db\xf0\x9f\x98\x80\n");

  // Without FILE, the machine's own locator path.
  std::filesystem::create_directories(root / "system32");
  // The directory is made above because this root never had an init. The empty value name is
  // encoded like any other and shows as nothing after the label.
  ASSERT_EQ(Quenlor(root, {"locator", "encode", "Software\\Q", ""}).status, 0);
  EXPECT_EQ(Quenlor(root, {"locator", "decode"}).output, "sub key:    Software\\Q\nvalue name: \n");

  encoding::Record bad{};
  // A negative first number cannot be decoded, so the command has to fail and not print something
  // made up from the record.
  bad[0] = -5;
  root.Write("bad.uqf", locator::LocatorBytes(bad, bad));
  EXPECT_EQ(Quenlor(root, {"locator", "decode", root / "bad.uqf"}).status, 1);
  EXPECT_EQ(Quenlor(root, {"locator", "decode", root / "missing.uqf"}).status, 1);
  // Decoding only reads: a missing file must not be created by the attempt.
  EXPECT_FALSE(std::filesystem::exists(root / "missing.uqf"));
  // 1023 characters are more than a record takes. Encode has to refuse them, as a shortened sub
  // key would lead to a different registry key.
  EXPECT_NE(Quenlor(root, {"locator", "encode", std::string(1023, 'k'), "v", file}).status, 0);
}

// A REGEDIT4 file read in the wrong code page is refused, not stored with
// replacement characters; naming its code page imports it exactly.
TEST(CliRegTest, ImportRefusesBytesInvalidInTheCodePage) {
  TempRoot root;
  root.Write("latin.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n\"Db\"=\"caf\xE9\"\r\n");
  Outcome refused = Quenlor(root, {"reg", "import", root / "latin.reg"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.err.find("line 4"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--code-page"), std::string::npos) << refused.err;
  // Nothing of the file may be stored, not even the key that stands before the bad line.
  EXPECT_FALSE(std::filesystem::exists(root / "registry/HKEY_LOCAL_MACHINE.reg"));

  ASSERT_EQ(Quenlor(root, {"reg", "import", root / "latin.reg", "--code-page", "CP1252"}).status, 0);
  Outcome exported = Quenlor(root, {"reg", "export", "HKLM\\Software\\Acme"});
  // The export gives the character in UTF-8, so it was converted on import and not kept as the raw
  // byte.
  EXPECT_NE(exported.out.find("\"Db\"=\"caf\u00e9\""), std::string::npos) << exported.out;
}

TEST(CliConventionsTest, UsageErrorsExitTwoAndNameTheClosestCommand) {
  TempRoot root;
  // The root is empty, so these mistakes have to be found from the arguments alone, before any
  // file is needed. "frobnicate" is close to no command and gets a pointer to the help in place of
  // a guess.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"usr", "list"}, "unknown command 'usr'; did you mean 'user'?"},
      {{"user", "lst"}, "unknown command 'lst'; did you mean 'list'?"},
      {{"user", "lsit"}, "unknown command 'lsit'; did you mean 'list'?"},  // two letters swapped
      {{"inti"}, "unknown command 'inti'; did you mean 'init'?"},
      {{"frobnicate"}, "unknown command 'frobnicate' (see `quenlor --help`)"},
      {{"user", "list", "--jsno"}, "unknown option '--jsno'; did you mean '--json'?"},
      {{"user", "add", "alice", "--right", "many"}, "(see `quenlor user add --help`)"},
      {{"user", "del"}, "name the account, or give --id"},
      {{"user", "del", "alice", "--id", "3"}, "excludes"},
      {{"user", "update", "alice"}, "nothing to change"},
      {{}, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Quenlor(root, c.args);
    // Status 2 is for a wrong command line, apart from the 1 for a command that was understood but
    // failed. Scripts can tell the two apart.
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
  Outcome version = Quenlor(root, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quenlor " + std::string(kVersion) + "\n");
}

// Every command's --help shows the program's own name, examples and the
// exit codes.
TEST(CliConventionsTest, EveryHelpHasExamplesAndExitCodes) {
  TempRoot root;
  // Written out by hand, so a new command has to be added here to be checked. The empty entry
  // stands for the program itself.
  const std::vector<std::string> commands = {
      "", "init", "doctor", "locator", "locator encode", "locator decode", "reg", "reg import", "reg export",
      "regsvr", "unregsvr", "typelib", "migrate-passwords", "rekey", "demo", "import-mdb", "user", "user add",
      "user passwd", "user update", "user list", "user check", "user del", "user lock", "user unlock",
      "user import"};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    // Splits "user add" into two arguments. The empty entry gives none, which leaves only --help.
    std::istringstream words(command);
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back("--help");
    Outcome help = Quenlor(root, args);
    // Help has to win over missing arguments: "user del" alone is a usage error, but with --help
    // it succeeds.
    EXPECT_EQ(help.status, 0);
    // The blank after the command keeps a longer word that begins with the same letters from
    // matching.
    EXPECT_NE(help.out.find("Usage: quenlor" + (command.empty() ? "" : " " + command) + " "), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("Examples:\n  "), std::string::npos) << help.out;
    // Its own examples, not the ones a command without them inherits.
    EXPECT_NE(help.out.find("quenlor " + command, help.out.find("Examples:")), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace quenlor
