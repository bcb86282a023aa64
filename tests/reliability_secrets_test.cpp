// Secrets: what must never appear in clear, and inputs that must never
// change what a statement does.
//   - the database file and its journal files hold no name, password or
//     schema text in clear when the database has a key;
//   - nothing `quenlor` prints, its process arguments and its environment
//     hold the database password or an account password;
//   - legacy clear-text passwords are compared with the constant-time
//     comparison (checked by watching the call, not by timing);
//   - names and passwords shaped like SQL are stored and matched verbatim;
//   - a client's memory holds no stray copy of the database password, and
//     `quenlor` makes no core file and cannot be read by other processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "tests/reliability_support.h"

// Every constant-time comparison in this program goes through here: the
// test's own definition takes the place of libsodium's and forwards to it,
// counting the calls and remembering the length compared.
std::atomic<int> g_memcmp_calls{0};
std::atomic<size_t> g_memcmp_last_length{0};

extern "C" int sodium_memcmp(const void* const a, const void* const b, size_t length) {
  using Real = int (*)(const void*, const void*, size_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sodium_memcmp"));
  if (real == nullptr) std::abort();
  g_memcmp_calls.fetch_add(1);
  g_memcmp_last_length.store(length);
  return real(a, b, length);
}

namespace quenlor::testing {
namespace {

namespace fs = std::filesystem;

std::string Utf16Bytes(std::string_view utf8) {
  std::string out;
  for (char16_t u : U16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// True when `haystack` holds `secret` as UTF-8 or as UTF-16LE.
bool Holds(const std::string& haystack, std::string_view secret) {
  return haystack.find(secret) != std::string::npos || haystack.find(Utf16Bytes(secret)) != std::string::npos;
}

TEST(ReliabilitySecretsTest, DatabaseAndJournalHoldNoClearText) {
  Machine machine("Db-Key-7qX2");
  const std::string name = "zebra-name-marker";
  const std::string password = "pw-marker-Qz81";
  Users users;
  ASSERT_EQ(users.AddUser(U16(name), U16(password), 3), 0);
  ASSERT_EQ(users.UpdateUser(1, U16(name + "2"), U16(password + "2"), 4), 0);
  ASSERT_EQ(users.CheckUser(U16(name + "2"), U16(password + "2")), 4);
  // The pooled connection keeps the journal files in place while we look.
  bool saw_journal = false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = machine.db_path() + suffix;
    if (!fs::exists(path)) continue;
    saw_journal |= std::string(suffix) == "-wal";
    const std::string bytes = ReadFileBytes(path);
    SCOPED_TRACE(path);
    for (std::string_view secret : {std::string_view(name), std::string_view(password),
                                    std::string_view(machine.password()), std::string_view("UcAccount"),
                                    std::string_view("$argon2id$"), std::string_view("SQLite format 3")}) {
      EXPECT_FALSE(Holds(bytes, secret)) << "clear text in the file: " << secret;
    }
  }
  EXPECT_TRUE(saw_journal) << "no write-ahead log to look at";
}

struct Output {
  int status = -1;
  std::string out;
};

// Runs the admin command with `input` on standard input, both outputs
// captured. `watch` is called with the child's pid before any input is
// written, while the child waits for it.
Output RunQuenlor(const std::vector<std::string>& args, const std::string& input,
                  const std::function<void(pid_t)>& watch = nullptr) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> argv;
    std::string program = QUENLOR_BINARY_DIR "/quenlor";
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (watch) watch(pid);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "could not write the input";
  }
  ::close(in[1]);
  Output result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(ReliabilitySecretsTest, CommandOutputArgumentsAndEnvironmentHoldNoPassword) {
  // Passwords with characters that quoting and escaping would change, so a
  // leak in an escaped form shows as well as a plain one.
  const std::string db_password = "Db\"pw\\x;'=Kq7-long-enough";
  const std::string account_password = "Acct\"pw\\y;Zr4";
  TempRoot root;
  const std::vector<std::string> markers = {db_password, account_password, "Kq7", "Zr4"};
  auto expect_clean = [&](const std::string& what, const std::string& text) {
    for (const std::string& m : markers) {
      EXPECT_EQ(text.find(m), std::string::npos) << what << " shows a password:\n" << text;
    }
  };

  // init reads the database password from standard input; while it waits,
  // its arguments and environment are looked at.
  std::string cmdline, environ_text, limits;
  bool memory_readable = false;
  Output init = RunQuenlor({"--root", root.path(), "init", "--password-stdin"}, db_password + "\n", [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string proc = "/proc/" + std::to_string(pid);
    cmdline = ReadFileBytes(proc + "/cmdline");
    environ_text = ReadFileBytes(proc + "/environ");
    limits = ReadFileBytes(proc + "/limits");
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    memory_readable = mem >= 0;
    if (mem >= 0) ::close(mem);
  });
  ASSERT_EQ(init.status, 0) << init.out;
  EXPECT_NE(cmdline.find("init"), std::string::npos) << "the process was not looked at in time";
  expect_clean("init's output", init.out);
  expect_clean("init's arguments", cmdline);
  expect_clean("init's environment", environ_text);
  // Before it reads a secret, the command allows no core file and, not
  // being dumpable, no reading of its memory by another process of its user
  // (root may still look).
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max core file size +0 +0 ")) << limits;
  if (::geteuid() != 0) {
    EXPECT_FALSE(memory_readable);
  }

  struct Run {
    std::vector<std::string> args;
    std::string input;
    bool succeeds;
  };
  const std::vector<Run> runs = {
      {{"user", "add", "alice", "--right", "5", "--password-stdin"}, account_password + "\n", true},
      {{"user", "check", "alice", "--password-stdin"}, account_password + "\n", true},
      {{"user", "check", "alice", "--password-stdin"}, account_password + "-wrong\n", false},
      {{"user", "list"}, "", true},
      {{"user", "list", "--json"}, "", true},
      {{"user", "update", "--id", "1", "--name", "alice", "--right", "7", "--password-stdin"}, account_password + "\n", true},
      {{"doctor"}, "", true},
      {{"doctor", "--json"}, "", true},
      {{"migrate-passwords"}, "", true},
  };
  for (const Run& run : runs) {
    std::vector<std::string> args = {"--root", root.path()};
    args.insert(args.end(), run.args.begin(), run.args.end());
    Output o = RunQuenlor(args, run.input);
    const std::string what = "quenlor " + run.args[0] + " " + (run.args.size() > 1 ? run.args[1] : "");
    EXPECT_EQ(o.status == 0, run.succeeds) << what << " exited " << o.status << ":\n" << o.out;
    expect_clean(what, o.out);
  }

  // Failures explain themselves without the password either: a settings
  // file that others can read, and a wrong database password.
  const std::string conf = root / "quenlor.conf";
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"--root", root.path(), "doctor"};
    if (*json) args.push_back(json);
    expect_clean("doctor with a readable settings file", RunQuenlor(args, "").out);
  }
  root.Write("quenlor.conf", "DatabasePassword = " + db_password + "-wrong-Kq7\n", 0600);
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"--root", root.path(), "doctor"};
    if (*json) args.push_back(json);
    expect_clean("doctor with a wrong database password", RunQuenlor(args, "").out);
  }
  Output add = RunQuenlor({"--root", root.path(), "user", "add", "bob", "--password-stdin"}, account_password + "\n");
  EXPECT_NE(add.status, 0);
  expect_clean("a failed user add", add.out);
}

// How many copies of a secret (UTF-8 or UTF-16LE) the readable memory of
// another process holds. Mappings of a gigabyte or more are reservations
// (a sanitizer's shadow memory), not where a program keeps its data.
struct Copies {
  int utf8 = 0;
  int utf16 = 0;
};

Copies CopiesIn(pid_t pid, const std::string& secret) {
  Copies copies;
  const std::string utf16 = Utf16Bytes(secret);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the memory of process " << pid;
  if (mem < 0) return copies;
  constexpr unsigned long kLargestRegion = 1ul << 30;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (end - start >= kLargestRegion || line.find("[vvar]") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    std::string bytes(end - start, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    bytes.resize(static_cast<size_t>(n));
    for (size_t at = bytes.find(secret); at != std::string::npos; at = bytes.find(secret, at + 1)) ++copies.utf8;
    for (size_t at = bytes.find(utf16); at != std::string::npos; at = bytes.find(utf16, at + 1)) ++copies.utf16;
  }
  ::close(mem);
  return copies;
}

// The account the probe checks.
constexpr char16_t kProbeAccountPassword[] = u"probe-account-pw-whose-tail-outlives-free-9k";

// Adds the probe's account under the machine root in force, runs
// tests/support/secrets_probe (with `mode` as its argument, when given) and
// calls `look` with its process id at each of its two stops (without a mode,
// 0 while its Users object is alive and 1 after it is gone; with "invoke",
// both after the call); then expects it to exit with status 0.
void RunProbe(const char* mode, const std::function<void(pid_t, int)>& look) {
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"alice", kProbeAccountPassword, 5), 0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string probe = QUENLOR_BINARY_DIR "/secrets_probe";
    ::execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int stop = 0; stop < 2; ++stop) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the probe ended early with status " << status;
    look(pid, stop);
    ::kill(pid, SIGCONT);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The database password lives in wiped storage only: while a client's Users
// object is alive, its memory holds at most two UTF-16 copies (the connection
// text and the thread's parsed copy of it) and three UTF-8 ones (the settings
// cache, and the thread's parsed parameters with the copy its last statement
// ran with); once the object is gone, only the settings cache holds it: the
// pool keeps a digest of it beside an idle connection, never the password.
TEST(ReliabilitySecretsTest, AClientKeepsNoStrayCopyOfTheDatabasePassword) {
  Machine machine("Db-Probe-Pw-Xq7z4Kw9Lm");
  struct Expected {
    const char* when;
    int most_utf8, most_utf16;
  };
  const Expected expected[] = {{"while Users is alive", 3, 2}, {"after Users is gone", 1, 0}};
  RunProbe(nullptr, [&](pid_t pid, int stop) {
    const Expected& e = expected[stop];
    const Copies copies = CopiesIn(pid, machine.password());
    EXPECT_LE(copies.utf8, e.most_utf8) << e.when;
    EXPECT_LE(copies.utf16, e.most_utf16) << e.when;
  });
}

// An account password that reaches the component through Invoke leaves no
// copy behind once the call returned: the coerced arguments and every text
// made from them are wiped before they are freed.
TEST(ReliabilitySecretsTest, InvokeLeavesNoCopyOfTheAccountPassword) {
  Machine machine("Db-Probe-Pw-Xq7z4Kw9Lm");
  RunProbe("invoke", [&](pid_t pid, int) {
    // The tail of the password: an allocator writes its own words over the
    // start of a block it takes back.
    const Copies copies = CopiesIn(pid, "-tail-outlives-free-9k");
    EXPECT_EQ(copies.utf8, 0);
    EXPECT_EQ(copies.utf16, 0);
  });
}

TEST(ReliabilitySecretsTest, LegacyPasswordsAreComparedInConstantTime) {
  // The comparison itself: right answers, and the bytes compared depend on
  // the longer length only, never on where the texts differ.
  struct Case {
    std::u16string a, b;
    bool equal;
  };
  const Case cases[] = {
      {u"secret", u"secret", true},   {u"secret", u"Xecret", false}, {u"secret", u"secreX", false},
      {u"secret", u"secre", false},   {u"secre", u"secret", false},  {u"", u"", true},
      {u"", u"secret", false},        {std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3), false},
  };
  for (const Case& c : cases) {
    const int calls = g_memcmp_calls.load();
    EXPECT_EQ(accounts::ConstantTimeEquals(c.a, c.b), c.equal) << U8(c.a) << " / " << U8(c.b);
    EXPECT_EQ(g_memcmp_calls.load(), calls + 1) << "not compared with sodium_memcmp";
    EXPECT_EQ(g_memcmp_last_length.load(), (std::max(c.a.size(), c.b.size()) + 1) * sizeof(char16_t));
  }

  // The login check uses it for a legacy clear-text row, whatever the
  // password given.
  Machine machine;
  machine.Open()->Execute(
      "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, 1)",
      {Value::Text(u"legacy"), Value::Text(u"clear-pw"), Value::Integer(7), Value::Text(u"x")});
  Users users;
  for (const auto& [password, want] : std::vector<std::pair<std::u16string, int32_t>>{
           {u"clear-pw", 7}, {u"clear-pX", kFailure}, {u"Xlear-pw", kFailure}, {u"clear", kFailure}}) {
    const int calls = g_memcmp_calls.load();
    EXPECT_EQ(users.CheckUser(u"legacy", password), want) << U8(password);
    EXPECT_GT(g_memcmp_calls.load(), calls) << "a legacy password was compared another way";
  }
}

TEST(ReliabilitySecretsTest, SqlShapedNamesAndPasswordsAreStoredVerbatim) {
  Machine machine;
  const std::vector<std::u16string> shaped = {
      u"x'); DROP TABLE UcAccount; --",
      u"' OR '1'='1",
      u"\"; DELETE FROM UcAccount; --",
      u"a' || (SELECT xStr1 FROM UcAccount) || '",
      u"100%_\\?",
  };
  Users users;
  int32_t right = 10;
  for (const auto& text : shaped) {
    ASSERT_EQ(users.AddUser(text, text, right++), 0) << U8(text);
  }
  std::vector<Machine::Row> rows = machine.Rows();
  ASSERT_EQ(rows.size(), shaped.size());
  for (size_t i = 0; i < shaped.size(); ++i) EXPECT_EQ(rows[i].name, shaped[i]);
  right = 10;
  for (const auto& text : shaped) {
    EXPECT_EQ(users.CheckUser(text, text), right++) << U8(text);
    EXPECT_EQ(users.CheckUser(text, u"' OR '1'='1"), text == u"' OR '1'='1" ? right - 1 : kFailure);
  }
  EXPECT_EQ(users.CheckUser(u"' OR 1=1 --", u"x"), kFailure);
  // Update and delete touch only the row they name.
  ASSERT_EQ(users.UpdateUser(static_cast<int32_t>(rows[0].id), u"y' WHERE 1=1; --", u"p", 1), 0);
  ASSERT_EQ(users.DelUser(static_cast<int32_t>(rows[1].id)), 0);
  rows = machine.Rows();
  ASSERT_EQ(rows.size(), shaped.size() - 1);
  EXPECT_EQ(rows[0].name, u"y' WHERE 1=1; --");
  EXPECT_EQ(rows[1].name, shaped[2]);
  EXPECT_TRUE(machine.IntegrityOk());
}

}  // namespace
}  // namespace quenlor::testing
