// The account commands of `quenlor` and its password prompt, run as the
// built binary against machine roots made by the account fixture.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/account_fixture.h"
#include "tests/support/cli_runner.h"

namespace quenlor {
namespace {

using testing::AccountMachine;
using testing::Outcome;
using testing::Quenlor;

// getline drops the line end and gives no extra entry for a final one, so "a\nb\n" yields two
// lines and an empty text yields none. The line counts below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Adds an account through the command; the password on standard input.
void AddAccount(AccountMachine& machine, const std::string& name, const std::string& right,
                const std::string& password) {
  // A password such as "secret-a" has exactly 8 characters, the default minimum, so no
  // --allow-weak-password is needed. A failed ASSERT returns only from this helper: the test is
  // marked failed but its caller runs on.
  Outcome added = Quenlor(machine.root(), {"user", "add", name, "--right", right, "--password-stdin"}, password + "\n");
  ASSERT_EQ(added.status, 0) << added.output;
}

// Gives the exit status alone: 0 for a match, 3 for a wrong password, an unknown name or a locked
// account.
int Check(AccountMachine& machine, const std::string& name, const std::string& password) {
  return Quenlor(machine.root(), {"user", "check", name, "--password-stdin", "--quiet"}, password + "\n").status;
}

// Rows written by earlier versions or other tools: texts with tabs, line
// ends and backslashes, a text rights value, Nulls, an inactive row.
TEST(CliUserListTest, LegacyRowsGiveValidJsonAndOneLinePerRow) {
  AccountMachine machine;
  // The values are name, password, rights and the active flag. The rows get the ids 1 to 4 in this
  // order, which the plain listing below shows.
  machine.InsertRaw(Value::Text(u"tab\there"), Value::Text(u"pw"), Value::Integer(5), Value::Integer(1));
  machine.InsertRaw(Value::Text(u"line\nend\\slash"), Value::Text(u"pw"), Value::Text(u"admin"), Value::Integer(1));
  // A default-made Value is Null, so this row has neither name nor rights but is still active and
  // must be listed.
  machine.InsertRaw(Value(), Value(), Value(), Value::Integer(1));
  machine.InsertRaw(Value::Text(u"locked"), Value::Text(u"pw"), Value::Integer(2), Value::Integer(0));

  Outcome json = Quenlor(machine.root(), {"user", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.output;
  const nlohmann::json list = nlohmann::json::parse(json.out);  // throws on invalid JSON
  // Four rows are stored; without --all the inactive "locked" is left out.
  ASSERT_EQ(list.size(), 3u) << json.out;
  EXPECT_EQ(list[0]["name"], "tab\there");
  EXPECT_EQ(list[0]["right"], 5);
  EXPECT_EQ(list[1]["name"], "line\nend\\slash");
  // The stored type decides the JSON type: the integer 5 stays a number, the text "admin" a
  // string, and Null becomes null rather than "".
  EXPECT_EQ(list[1]["right"], "admin");
  for (const char* field : {"name", "right"}) EXPECT_TRUE(list[2][field].is_null()) << field;
  EXPECT_EQ(list[2]["label"], "legacy");
  for (const auto& row : list) EXPECT_EQ(row["active"], true);

  Outcome all = Quenlor(machine.root(), {"user", "list", "--all", "--json"});
  const nlohmann::json every = nlohmann::json::parse(all.out);
  ASSERT_EQ(every.size(), 4u);
  EXPECT_EQ(every[3]["name"], "locked");
  EXPECT_EQ(every[3]["active"], false);

  Outcome plain = Quenlor(machine.root(), {"user", "list", "--all"});
  ASSERT_EQ(plain.status, 0) << plain.output;
  const std::vector<std::string> lines = Lines(plain.out);
  // One header and four rows. A raw line end in the second name would make this six, so the count
  // itself checks the escaping.
  ASSERT_EQ(lines.size(), 5u) << plain.out;
  EXPECT_EQ(lines[0], "id\tname\tright\tlabel\tactive");
  EXPECT_EQ(lines[1], "1\ttab\\there\t5\tlegacy\tyes");
  // The line end is printed as a backslash and n, and the backslash is doubled. Because of the
  // doubling, a name that really is the text \N cannot be mistaken for the bare \N that marks Null
  // in the next row.
  EXPECT_EQ(lines[2], "2\tline\\nend\\\\slash\tadmin\tlegacy\tyes");
  EXPECT_EQ(lines[3], "3\t\\N\t\\N\tlegacy\tyes");
  EXPECT_EQ(lines[4], "4\tlocked\t2\tlegacy\tno");
}

// Another process holds the write lock: changes say so after the BusyTimeout
// of the settings, and the doctor finds the lock although the database opens.
TEST(CliLockTest, ALockHeldElsewhereIsReportedAsSuch) {
  AccountMachine machine;
  AddAccount(machine, "alice", "5", "secret-a");
  // BusyTimeout counts milliseconds: 200 is the "waited 0.2 s" of the message expected below.
  machine.root().Write("quenlor.conf", "DatabasePassword = " + machine.password() + "\nBusyTimeout = 200\n");
  auto holder = engines::Open({machine.data_source(), machine.password()});
  holder->Begin();
  // The insert is left uncommitted, so this connection keeps the write lock until the Rollback
  // below, while each command tries from a process of its own.
  holder->Execute("INSERT INTO UcAccount (xName, xIsUsed) VALUES ('holder', 1)", {});

  Outcome added = Quenlor(machine.root(), {"user", "add", "bob", "--right", "1", "--password-stdin"}, "secret-b\n");
  EXPECT_EQ(added.status, 1);
  EXPECT_NE(added.err.find("the database is locked by another process (waited 0.2 s)"), std::string::npos)
      << added.err;
  Outcome deleted = Quenlor(machine.root(), {"user", "del", "alice"});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_NE(deleted.err.find("locked by another process"), std::string::npos) << deleted.err;

  Outcome doctor = Quenlor(machine.root(), {"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.output;
  EXPECT_NE(doctor.out.find("fails at step \"write lock\""), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("locked by another process"), std::string::npos) << doctor.out;

  // Rollback frees the lock and drops the "holder" row. The add that failed before now passes,
  // which also shows that it left no bob behind: a second active bob would be refused as a
  // duplicate.
  holder->Rollback();
  EXPECT_EQ(Quenlor(machine.root(), {"doctor"}).status, 0);
  EXPECT_EQ(Quenlor(machine.root(), {"user", "add", "bob", "--right", "1", "--password-stdin"}, "secret-b\n").status, 0);
}

// The parameter names the database backend. googletest builds a new fixture for each test, so each
// starts with a machine of its own, and the tests count on ids that begin at 1.
class CliUserTest : public ::testing::TestWithParam<std::string> {
 protected:
  AccountMachine machine_{GetParam()};
  const testing::TempRoot& root() { return machine_.root(); }
  // `at` throws when no row has the id, so a missing account fails the test instead of passing for
  // a value.
  Value IsUsed(int64_t id) {
    return machine_.Query("SELECT xIsUsed FROM UcAccount WHERE xID = ?", {Value::Integer(id)}).rows.at(0).at(0);
  }
};

// A command that names an account that is not there says so and fails,
// instead of reporting a change that did nothing.
TEST_P(CliUserTest, ChangesToAMissingAccountFail) {
  AddAccount(machine_, "alice", "5", "secret-a");
  const std::vector<std::vector<std::string>> commands = {
      {"user", "update", "--id", "999", "--right", "3"},
      {"user", "passwd", "--id", "999", "--password-stdin"},
      {"user", "del", "--id", "999"},
      {"user", "lock", "--id", "999"},
      {"user", "unlock", "--id", "999"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[1]);
    // Each command gets the same line on standard input, though only passwd is told to read it.
    Outcome outcome = Quenlor(root(), command, "new-secret\n");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.err.find("no account with id 999"), std::string::npos) << outcome.err;
  }
  // A bare argument is taken as a name even when it is all digits: "999" must be reported as a
  // missing name, not as a missing id.
  for (const char* name : {"bob", "999"}) {
    Outcome outcome = Quenlor(root(), {"user", "del", name});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(std::string("no account named '") + name + "'"), std::string::npos) << outcome.err;
  }
  // Alice is id 1. That this delete succeeds shows the failed commands above left her in place;
  // the second one finds nothing and must not report success again.
  Outcome first = Quenlor(root(), {"user", "del", "--id", "1"});
  EXPECT_EQ(first.status, 0) << first.output;
  Outcome second = Quenlor(root(), {"user", "del", "--id", "1"});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.err.find("no account with id 1"), std::string::npos) << second.err;
}

TEST_P(CliUserTest, ByNameCommandsChangeOnlyWhatTheyName) {
  AddAccount(machine_, "alice", "5", "secret-a");
  AddAccount(machine_, "bob", "3", "secret-b");

  EXPECT_EQ(Quenlor(root(), {"user", "passwd", "alice", "--password-stdin"}, "secret-a2\n").status, 0);
  EXPECT_EQ(Check(machine_, "alice", "secret-a"), 3);
  // Without --quiet a successful check prints the account's rights number and a line end, so this
  // one line proves both the password and the rights.
  EXPECT_EQ(Quenlor(root(), {"user", "check", "alice", "--password-stdin"}, "secret-a2\n").out, "5\n");

  // A subset keeps the rest: the password stays, the rights number changes.
  EXPECT_EQ(Quenlor(root(), {"user", "update", "alice", "--right", "7"}).status, 0);
  EXPECT_EQ(Quenlor(root(), {"user", "check", "alice", "--password-stdin"}, "secret-a2\n").out, "7\n");
  EXPECT_EQ(Quenlor(root(), {"user", "update", "alice", "--name", "carol"}).status, 0);
  EXPECT_EQ(Quenlor(root(), {"user", "check", "carol", "--password-stdin"}, "secret-a2\n").out, "7\n");
  // All three: the component's own UpdateUser.
  EXPECT_EQ(Quenlor(root(), {"user", "update", "--id", "1", "--name", "alice", "--right", "6", "--password-stdin"},
                    "secret-a3\n")
                .status,
            0);
  EXPECT_EQ(Quenlor(root(), {"user", "check", "alice", "--password-stdin"}, "secret-a3\n").out, "6\n");
  EXPECT_EQ(Check(machine_, "bob", "secret-b"), 0) << "another account changed";

  // Lock and unlock set xIsUsed; a locked account cannot log in.
  EXPECT_EQ(Quenlor(root(), {"user", "lock", "alice"}).status, 0);
  EXPECT_EQ(IsUsed(1), Value::Integer(0));
  EXPECT_EQ(Check(machine_, "alice", "secret-a3"), 3);
  // By name, lock looks among active accounts only, so locking twice fails, whereas unlock by name
  // does find the locked account.
  EXPECT_EQ(Quenlor(root(), {"user", "lock", "alice"}).status, 1) << "no active account of that name";
  EXPECT_EQ(Quenlor(root(), {"user", "unlock", "alice"}).status, 0);
  EXPECT_EQ(IsUsed(1), Value::Integer(1));
  EXPECT_EQ(Check(machine_, "alice", "secret-a3"), 0);

  // A name two accounts carry is refused; --id picks one.
  Outcome twice = Quenlor(root(), {"user", "add", "bob", "--right", "4", "--password-stdin"}, "secret-b2\n");
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("--allow-duplicate"), std::string::npos) << twice.err;
  EXPECT_EQ(Quenlor(root(), {"user", "add", "bob", "--right", "4", "--password-stdin", "--allow-duplicate"},
                    "secret-b2\n")
                .status,
            0);
  // Two active accounts are now called bob, ids 2 and 3. The refused delete must remove neither,
  // and the first one's password still works.
  Outcome ambiguous = Quenlor(root(), {"user", "del", "bob"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_NE(ambiguous.err.find("ambiguous"), std::string::npos) << ambiguous.err;
  EXPECT_EQ(Check(machine_, "bob", "secret-b"), 0);
  // With id 3 gone the name belongs to one account again, so the delete by name below is no longer
  // ambiguous.
  EXPECT_EQ(Quenlor(root(), {"user", "del", "--id", "3"}).status, 0);
  EXPECT_EQ(Check(machine_, "bob", "secret-b2"), 3);
  EXPECT_EQ(Quenlor(root(), {"user", "del", "bob"}).status, 0);
  EXPECT_EQ(Check(machine_, "bob", "secret-b"), 3);
}

TEST_P(CliUserTest, AddAndChangesRefuseEmptyNamesPasswordsAndDuplicates) {
  Outcome no_name = Quenlor(root(), {"user", "add", "", "--right", "1", "--password-stdin"}, "pw\n");
  // Status 2 marks an argument that is wrong in itself, such as an empty name; status 1 marks a
  // well-formed request that is refused.
  EXPECT_EQ(no_name.status, 2) << no_name.output;
  Outcome no_password = Quenlor(root(), {"user", "add", "dave", "--right", "1", "--password-stdin"}, "\n");
  EXPECT_EQ(no_password.status, 1) << no_password.output;
  EXPECT_NE(no_password.err.find("--allow-empty-password"), std::string::npos) << no_password.err;
  // Neither refused add may leave a row behind.
  EXPECT_TRUE(machine_.Query("SELECT xID FROM UcAccount").rows.empty());
  // The empty password is also shorter than 8 characters, yet --allow-empty-password alone is
  // enough.
  EXPECT_EQ(Quenlor(root(), {"user", "add", "dave", "--right", "1", "--password-stdin", "--allow-empty-password"},
                    "\n")
                .status,
            0);
  EXPECT_EQ(Check(machine_, "dave", ""), 0);

  // A change meets the same rules: no empty password or name, and no rename
  // onto another active account's name unless asked for.
  AddAccount(machine_, "erin", "2", "secret-e");
  Outcome emptied = Quenlor(root(), {"user", "passwd", "erin", "--password-stdin"}, "\n");
  EXPECT_EQ(emptied.status, 1) << emptied.output;
  EXPECT_EQ(Check(machine_, "erin", "secret-e"), 0);
  EXPECT_EQ(Quenlor(root(), {"user", "update", "erin", "--name", ""}).status, 2);
  Outcome renamed = Quenlor(root(), {"user", "update", "erin", "--name", "dave"});
  EXPECT_EQ(renamed.status, 1) << renamed.output;
  EXPECT_NE(renamed.err.find("--allow-duplicate"), std::string::npos) << renamed.err;
  EXPECT_EQ(Check(machine_, "erin", "secret-e"), 0);
  EXPECT_EQ(Quenlor(root(), {"user", "update", "erin", "--name", "erin", "--right", "3"}).status, 0)
      << "its own name is no duplicate";
  EXPECT_EQ(Quenlor(root(), {"user", "update", "erin", "--name", "dave", "--allow-duplicate"}).status, 0);
}

// A new password needs MinPasswordLength characters (8 unless quenlor.conf
// says otherwise) unless --allow-weak-password is given; a name that a line
// of `user import` could not carry (a ':' or a line break) is refused. Each
// refusal changes nothing.
TEST_P(CliUserTest, AddAndChangesRefuseWeakPasswordsAndNamesImportCannotCarry) {
  AddAccount(machine_, "erin", "2", "secret-e");
  // `args` leaves out --password-stdin; the loop adds it when `password` is not empty. The lengths
  // sit at the limit of 8: "seven-7" is refused and "eight-88" accepted. The password of x3 is 7
  // characters but 21 bytes in UTF-8, so its refusal shows that characters are counted, not bytes.
  struct Case {
    std::vector<std::string> args;
    std::string password;
    int status;
    std::string message;  // empty: accepted
  } cases[] = {
      {{"user", "add", "x1", "--right", "1"}, "x1", 1, "the password is shorter than 8 characters"},
      {{"user", "add", "x2", "--right", "1"}, "seven-7", 1, "--allow-weak-password"},
      {{"user", "add", "x3", "--right", "1"}, "\u5bc6\u7801\u5bc6\u7801\u5bc6\u7801\u5bc6", 1, "shorter than 8"},
      {{"user", "add", "x4", "--right", "1"}, "eight-88", 0, ""},
      {{"user", "add", "x5", "--right", "1", "--allow-weak-password"}, "x5", 0, ""},
      {{"user", "passwd", "erin"}, "sh0rt", 1, "shorter than 8"},
      {{"user", "update", "erin"}, "sh0rt", 1, "shorter than 8"},
      {{"user", "passwd", "erin", "--allow-weak-password"}, "sh0rt", 0, ""},
      {{"user", "add", "a:b", "--right", "1"}, "long-enough", 2, "the account name holds ':'"},
      {{"user", "add", "a\nb", "--right", "1"}, "long-enough", 2, "holds a line break"},
      {{"user", "update", "erin", "--name", "e:rin"}, "", 2, "the new account name holds ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " / " + c.password);
    std::vector<std::string> args = c.args;
    if (!c.password.empty()) args.push_back("--password-stdin");
    // Taken anew for each case, because the accepted cases change the table for those after them.
    const ResultData before = machine_.Query("SELECT xID, xName, xStr1 FROM UcAccount ORDER BY xID");
    Outcome outcome = Quenlor(root(), args, c.password + "\n");
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    // Accepted cases stop here: they have no message, and their change to the table is intended.
    if (c.message.empty()) continue;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // An empty text is found in any output, so the search would fail for the case without a
    // password. For x1 name and password are the same text, so the output may not repeat the name
    // either.
    if (!c.password.empty()) {
      EXPECT_EQ(outcome.output.find(c.password), std::string::npos) << "never shown";
    }
    EXPECT_EQ(machine_.Query("SELECT xID, xName, xStr1 FROM UcAccount ORDER BY xID").rows, before.rows);
  }
  // Only the passwd case with --allow-weak-password may have changed erin, and the refused rename
  // after it must have left her name alone.
  EXPECT_EQ(Check(machine_, "erin", "sh0rt"), 0);

  // The rule is the root's setting.
  machine_.WriteSettings("MinPasswordLength = 12\n");
  // 11 characters would pass the default of 8 but not the 12 set here; the next password has
  // exactly 12.
  EXPECT_EQ(Quenlor(root(), {"user", "add", "y1", "--right", "1", "--password-stdin"}, "eleven-1111\n").status, 1);
  EXPECT_EQ(Quenlor(root(), {"user", "add", "y2", "--right", "1", "--password-stdin"}, "twelve-12121\n").status, 0);
}

TEST_P(CliUserTest, CheckTellsAMatchAMismatchAndNoDatabaseApart) {
  AddAccount(machine_, "alice", "5", "secret-a");
  EXPECT_EQ(Check(machine_, "alice", "secret-a"), 0);
  Outcome wrong = Quenlor(root(), {"user", "check", "alice", "--password-stdin"}, "nope\n");
  Outcome unknown = Quenlor(root(), {"user", "check", "nobody", "--password-stdin"}, "secret-a\n");
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(unknown.status, 3);
  // Different texts would tell a caller which account names exist.
  EXPECT_EQ(wrong.output, unknown.output) << "a wrong password and an unknown name read alike";
  Outcome quiet = Quenlor(root(), {"user", "check", "alice", "--password-stdin", "--quiet"}, "nope\n");
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.output, "");

  // With the wrong database password the database cannot be opened. That must give 4, not the 3 of
  // a failed login, and the configured password must not show up in the output.
  root().Write("quenlor.conf", "DatabasePassword = not-it\n", 0600);
  Outcome no_database = Quenlor(root(), {"user", "check", "alice", "--password-stdin"}, "secret-a\n");
  EXPECT_EQ(no_database.status, 4) << no_database.output;
  EXPECT_NE(no_database.err.find("machine root " + root().path()), std::string::npos) << no_database.err;
  EXPECT_NE(no_database.err.find("quenlor --root '" + root().path() + "' doctor"), std::string::npos)
      << no_database.err;
  EXPECT_EQ(no_database.output.find("not-it"), std::string::npos);
}

// Every TEST_P above runs once for each backend. The backend's name becomes the end of the test's
// name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CliUserTest, ::testing::ValuesIn(testing::AccountBackends()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

// A `quenlor` prompting for a password on a pseudo-terminal of its own.
class PromptOnTerminal {
 public:
  // If openpty or fork fails, pid() stays -1, which is why the tests assert that it is above 0
  // before they use the object.
  explicit PromptOnTerminal(const std::string& root,
                            std::vector<std::string> args = {"user", "check", "alice"}) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = ::fork();
    // Only standard input and standard error are put on the new terminal, so output() does not
    // hold what the child writes to standard output.
    if (pid_ == 0) {
      // Its own process group in this session, so that a stop is not
      // discarded as it would be in an orphaned group.
      ::setpgid(0, 0);
      ::dup2(slave_, STDIN_FILENO);
      ::dup2(slave_, STDERR_FILENO);
      ::close(master_);
      // SIGQUIT's default action dumps core; a limit of zero keeps the signal test from leaving
      // core files.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setenv("QUENLOR_ROOT", root.c_str(), 1);
      // execv takes a list of pointers ended by a null one. They point into `args`, the child's
      // own copy, which lives until the program is replaced.
      std::vector<char*> argv{const_cast<char*>("quenlor")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(QUENLOR_BINARY_DIR "/quenlor", argv.data());
      ::_exit(127);
    }
  }
  ~PromptOnTerminal() {
    // Both conditions matter: kill with -1 would signal every process the user may reach, and once
    // a child has been collected its number may belong to another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  pid_t pid() const { return pid_; }
  // Types a line at the prompt.
  void Type(const std::string& line) { (void)!::write(master_, (line + "\n").data(), line.size() + 1); }
  const std::string& output() const { return output_; }
  static constexpr char kPrompt[] = "Account password: ";

  // The echo flag belongs to the terminal, not to the process. The parent keeps its own slave
  // descriptor open, so the flag can still be read after the child has died.
  bool EchoOn() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return (now.c_lflag & ECHO) != 0;
  }

  // Waits up to 5 s, gathering what it writes, until `done` holds.
  template <class Done>
  bool WaitFor(Done done) {
    // 500 turns of at most 10 ms each. Reading goes on while waiting, so output() grows with every
    // wait, whatever `done` looks at.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buffer[256];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got > 0) output_.append(buffer, static_cast<size_t>(got));
      }
    }
    // One more look, since the last turn may have read the text that `done` waits for.
    return done();
  }
  bool WaitForEcho(bool on) {
    return WaitFor([&] { return EchoOn() == on; });
  }
  // How often the prompt (or another text) has been shown.
  size_t Prompts(std::string_view prompt = kPrompt) const {
    // Counts over everything gathered since the start, not since the last call, so the tests
    // expect a growing number: 2 after the second prompt.
    size_t count = 0;
    for (size_t at = output_.find(prompt); at != std::string::npos; at = output_.find(prompt, at + 1)) ++count;
    return count;
  }

  int Wait(int options) {
    int status = 0;
    // A stopped child has not ended. It stays unreaped here, so the destructor still kills and
    // collects it if a test gives up early.
    if (::waitpid(pid_, &status, options) == pid_ && !WIFSTOPPED(status)) reaped_ = true;
    return status;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(CliPromptTest, ASignalAtThePromptRestoresEchoThenActsAsItWould) {
  testing::TempRoot root;
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    // Each signal ends its process, so each gets a new prompt and terminal. No `init` is needed,
    // as the command never gets past the prompt.
    PromptOnTerminal prompt(root.path());
    ASSERT_GT(prompt.pid(), 0);
    // The signal must wait for echo to go off; sent earlier, it would end a process that had not
    // touched the terminal, and the check of echo would prove nothing.
    ASSERT_TRUE(prompt.WaitForEcho(false)) << "the prompt never turned echo off";
    ::kill(prompt.pid(), signal_number);
    const int status = prompt.Wait(0);
    // The process must die of the signal itself, not exit with a status of its own, so that a
    // calling shell sees what happened.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(prompt.EchoOn());
  }
}

TEST(CliPromptTest, AStopRestoresEchoAndTheResumedPromptHidesItAgain) {
  testing::TempRoot root;
  PromptOnTerminal prompt(root.path());
  ASSERT_GT(prompt.pid(), 0);
  ASSERT_TRUE(prompt.WaitForEcho(false));
  ::kill(prompt.pid(), SIGTSTP);
  // Without WUNTRACED waitpid would not report the stop and would block, as nothing else ends the
  // child here.
  const int stopped = prompt.Wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(stopped)) << stopped;
  EXPECT_TRUE(prompt.EchoOn());
  ::kill(prompt.pid(), SIGCONT);
  EXPECT_TRUE(prompt.WaitForEcho(false)) << "the resumed prompt shows what is typed";
  // The first prompt came before the stop, the second after SIGCONT.
  EXPECT_TRUE(prompt.WaitFor([&] { return prompt.Prompts() == 2; })) << "the resumed prompt asks again";
  ::kill(prompt.pid(), SIGTERM);
  const int status = prompt.Wait(0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(prompt.EchoOn());
}

// A retype that differs asks again, as passwd does: the third mismatch gives
// up and nothing is added; a matching retype within three tries adds it.
TEST(CliPromptTest, AMistypedRetypeAsksAgainThreeTimes) {
  testing::TempRoot root;
  // Unlike the tests above, this one goes past the prompt and stores an account, so the root needs
  // its database first.
  ASSERT_EQ(Quenlor(root, {"init"}).status, 0);
  struct Case {
    const char* name;
    int mismatches;  // before the matching retype (3: none comes)
    int status;
  } cases[] = {{"once-wrong", 1, 0}, {"twice-wrong", 2, 0}, {"never-right", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptOnTerminal prompt(root.path(), {"user", "add", c.name, "--right", "1"});
    ASSERT_GT(prompt.pid(), 0);
    // once-wrong takes two rounds and twice-wrong three. never-right would come to four, but the
    // command gives up after the third mismatch, so no further prompt appears.
    for (int i = 0; i < std::min(c.mismatches + 1, 3); ++i) {
      const std::string again = "again: ";
      // Typed once the prompt reads with echo off (turning it off drops
      // what was typed before).
      ASSERT_TRUE(prompt.WaitFor([&] { return prompt.Prompts() == static_cast<size_t>(i + 1) && !prompt.EchoOn(); }));
      prompt.Type("long-enough-password");
      ASSERT_TRUE(
          prompt.WaitFor([&] { return prompt.Prompts(again) == static_cast<size_t>(i + 1) && !prompt.EchoOn(); }));
      // The wrong retype differs only in its last letter. For once-wrong, round 0 sends it and
      // round 1 sends the match.
      prompt.Type(i < c.mismatches ? "long-enough-passwort" : "long-enough-password");
    }
    const int status = prompt.Wait(0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << prompt.output();
    // The exit status and the table must agree: the name is listed exactly when the command
    // reported success.
    const bool listed = Quenlor(root, {"user", "list"}).out.find(c.name) != std::string::npos;
    EXPECT_EQ(listed, c.status == 0);
  }
}

}  // namespace
}  // namespace quenlor
