// Benchmarks of the account operations through the C++ API, each next to the
// baseline its figure is a ratio against (see docs/benchmarks.md, written by
// bench/run). Names are "<figure>/<variant>[/<size>]"; bench/report.py pairs
// them by those names.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
// SQLCipher declares its keying calls only for builds with the codec.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include "dll/Quenlor/accounts/accounts.h"
#include "platform/fs/fs.h"
#include "bench/bench_registry.h"
#include "bench/bench_support.h"
#include "bench/first_design.h"
#include "bench/op_counts.h"
#include "quenlor/users.hpp"

namespace quenlor::bench {
namespace {

// Logins to probe: existing accounts drawn at random (fixed seed), so that
// the larger tables are not served from a few hot pages.
struct Probe {
  std::string name;
  std::string password;
  std::u16string name16;
  std::u16string password16;
  int32_t right;
};

std::vector<Probe> Probes(int64_t rows, uint64_t seed, size_t count = 4096) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pick(0, rows - 1);
  std::vector<Probe> probes;
  probes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t row = pick(rng);
    Probe p{NameOf(row), PasswordOf(row), {}, {}, RightOf(row)};
    p.name16 = FromUtf8(p.name);
    p.password16 = FromUtf8(p.password);
    probes.push_back(std::move(p));
  }
  return probes;
}

// The raw keyed point query the component's login runs, on a kept
// connection with a prepared statement.
class RawLogin {
 public:
  explicit RawLogin(const std::string& database)
      : db_(RawDb::Open(database, FixturePassword())), select_(db_.Prepare(kSelectByName)) {
    password_col_ = select_.ColumnIndex("xStr1");
    right_col_ = select_.ColumnIndex("xRight");
  }

  int32_t CheckUser(std::string_view name, std::string_view password) {
    select_.BindText(1, name);
    int32_t result = kFailure;
    while (select_.Step()) {
      if (select_.ColumnText(password_col_) == password) {
        result = static_cast<int32_t>(select_.ColumnInt(right_col_));
        break;
      }
    }
    select_.Reset();
    return result;
  }

  RawDb& db() { return db_; }

 private:
  RawDb db_;
  RawStmt select_;
  int password_col_ = 0;
  int right_col_ = 0;
};

// The component's exact statement on a kept connection: the name bound as
// UTF-16 and, for every row, the six columns read as UTF-16 texts, the
// password compared as the component compares it. The baseline of the
// login figures.
class RawLoginExact {
 public:
  explicit RawLoginExact(const std::string& database)
      : db_(RawDb::Open(database, FixturePassword())), select_(db_.Prepare(kSelectByName)) {
    password_col_ = select_.ColumnIndex("xStr1");
    right_col_ = select_.ColumnIndex("xRight");
  }

  int32_t CheckUser(const std::u16string& name, const std::u16string& password) {
    sqlite3_stmt* stmt = select_.get();
    if (sqlite3_bind_text16(stmt, 1, name.data(), static_cast<int>(name.size() * sizeof(char16_t)),
                            SQLITE_TRANSIENT) != SQLITE_OK) {
      throw std::runtime_error("bind");
    }
    int32_t result = kFailure;
    const int columns = sqlite3_column_count(stmt);
    while (select_.Step()) {
      std::u16string values[8];
      for (int c = 0; c < columns && c < 8; ++c) {
        const void* text = sqlite3_column_text16(stmt, c);
        if (text != nullptr) {
          values[c].assign(static_cast<const char16_t*>(text),
                           static_cast<size_t>(sqlite3_column_bytes16(stmt, c)) / sizeof(char16_t));
        }
      }
      if (result == kFailure && values[password_col_] == password) {
        result = std::stoi(std::string(values[right_col_].begin(), values[right_col_].end()));
      }
    }
    select_.Reset();
    return result;
  }

 private:
  RawDb db_;
  RawStmt select_;
  int password_col_ = 0;
  int right_col_ = 0;
};

// ---- login on legacy rows, by table size ------------------------------------------

void CheckUserLegacyComponent(benchmark::State& state) {
  int64_t rows = state.range(0);
  BenchRoot root(AccountFixture(rows, RowKind::kLegacy));
  root.Activate();
  auto probes = Probes(rows, 1);
  Users users;
  if (users.CheckUser(probes[0].name16, probes[0].password16) != probes[0].right) {
    state.SkipWithError("CheckUser does not find a fixture account");
    return;
  }
  size_t i = 0;
  {
    OpCounts counts(state, "CheckUserLegacy/component/" + std::to_string(rows));
    for (auto _ : state) {
      const Probe& p = probes[i++ % probes.size()];
      int32_t right = users.CheckUser(p.name16, p.password16);
      benchmark::DoNotOptimize(right);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void CheckUserLegacyRaw(benchmark::State& state) {
  int64_t rows = state.range(0);
  RawLoginExact login(AccountFixture(rows, RowKind::kLegacy));
  auto probes = Probes(rows, 1);
  if (login.CheckUser(probes[0].name16, probes[0].password16) != probes[0].right) {
    state.SkipWithError("the raw query does not find a fixture account");
    return;
  }
  size_t i = 0;
  {
    OpCounts counts(state, "CheckUserLegacy/raw_exact/" + std::to_string(rows));
    for (auto _ : state) {
      const Probe& p = probes[i++ % probes.size()];
      int32_t right = login.CheckUser(p.name16, p.password16);
      benchmark::DoNotOptimize(right);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void CheckUserLegacyFirstDesign(benchmark::State& state) {
  int64_t rows = state.range(0);
  FirstDesign design(AccountFixture(rows, RowKind::kLegacy), FixturePassword());
  auto probes = Probes(rows, 1);
  size_t i = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    int32_t right = design.CheckUser(p.name, p.password);
    if (right != p.right) {
      state.SkipWithError("the walk does not find a fixture account");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- login on hashed rows -----------------------------------------------------------

// A stored value that looks like a hash and is not one.
constexpr char kMalformedHash[] = "$argon2id$v=19$m=19456,t=2,p=1$bm90LWEtc2FsdA$bm90LWEtaGFzaA";
constexpr char kMalformedName[] = "malformed-hash";

// The hashed fixture with one more account whose stored hash is malformed
// (made once per run).
const std::string& HashedFixtureWithMalformedRow() {
  static const std::string path = [] {
    std::string copy = CopyFixture(AccountFixture(1000, RowKind::kHashed));
    RawDb db = RawDb::Open(copy, FixturePassword());
    RawStmt insert = db.Prepare(kInsertAccount);
    insert.BindText(1, kMalformedName);
    insert.BindText(2, kMalformedHash);
    insert.BindText(3, "5");
    insert.BindText(4, kRightLabelUtf8);
    insert.BindText(5, "1");
    insert.Run();
    return copy;
  }();
  return path;
}

// kind: 0 the right password, 1 a wrong password, 2 a name no account has,
// 3 an account whose stored hash is malformed.
void CheckUserHashed(benchmark::State& state, int kind) {
  constexpr int64_t kRows = 1000;
  BenchRoot root(HashedFixtureWithMalformedRow());
  root.Activate();
  Users users;
  auto probes = Probes(kRows, 2, 256);
  const std::u16string right_password = FromUtf8(kHashedPassword);
  const std::u16string wrong_password = u"not the password";
  if (users.CheckUser(probes[0].name16, right_password) != probes[0].right) {
    state.SkipWithError("CheckUser does not accept a hashed fixture account");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    int32_t right;
    if (kind == 0) {
      right = users.CheckUser(p.name16, right_password);
    } else if (kind == 1) {
      right = users.CheckUser(p.name16, wrong_password);
    } else if (kind == 2) {
      right = users.CheckUser(u"nobody-" + p.name16, right_password);
    } else {
      right = users.CheckUser(FromUtf8(kMalformedName), right_password);
    }
    benchmark::DoNotOptimize(right);
  }
  state.SetItemsProcessed(state.iterations());
}

void BareVerify(benchmark::State& state) {
  const std::string& hash = HashedPasswordHash();
  for (auto _ : state) {
    int rc = crypto_pwhash_str_verify(hash.c_str(), kHashedPassword, sizeof kHashedPassword - 1);
    if (rc != 0) {
      state.SkipWithError("verify rejected the fixture hash");
      break;
    }
  }
}

void BareHash(benchmark::State& state) {
  for (auto _ : state) {
    std::string hash = HashLikeComponent("pw-new-account");
    benchmark::DoNotOptimize(hash.data());
  }
}

// ---- single operations against their raw statements -------------------------------------

// A small changeable database (a copy of the 1k fixture) and a root naming it.
struct ScratchAccounts {
  std::string database = CopyFixture(AccountFixture(1000, RowKind::kLegacy));
  BenchRoot root{database};
};

// Runs `op` once and, next to it, a bare hash at the component's cost; with
// `minus_hash` the iteration's (manual) time is the difference. The hash
// next to each call shares its moment (memory traffic of other processes,
// clock), so the difference is far steadier than one of two separate runs;
// the order alternates so that whatever the first of two hashes pays more
// or less cancels out.
template <class Op>
bool TimedCall(benchmark::State& state, bool minus_hash, Op&& op) {
  using Clock = std::chrono::steady_clock;
  static thread_local uint64_t turn = 0;
  auto hash = [] {
    std::string h = HashLikeComponent("pw-new-account");
    benchmark::DoNotOptimize(h.data());
  };
  const bool hash_first = minus_hash && (turn++ % 2 == 1);
  const auto t0 = Clock::now();
  if (hash_first) hash();
  const auto t1 = Clock::now();
  const bool ok = op();
  const auto t2 = Clock::now();
  if (minus_hash && !hash_first) hash();
  const auto t3 = Clock::now();
  if (minus_hash) {
    std::chrono::duration<double> statement = (t2 - t1) - (hash_first ? t1 - t0 : t3 - t2);
    state.SetIterationTime(statement.count());
  }
  return ok;
}

// minus_hash: report the call's time less that of the hash it computes.
void AddUserComponent(benchmark::State& state, bool minus_hash) {
  ScratchAccounts scratch;
  scratch.root.Activate();
  Users users;
  // Untimed first call: the pool opens (and keys) the database once.
  if (users.AddUser(u"warm-up", u"pw-new-account", 3) != 0) {
    state.SkipWithError("AddUser failed");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::u16string name = u"new-" + FromUtf8(std::to_string(i++));
    if (!TimedCall(state, minus_hash, [&] { return users.AddUser(name, u"pw-new-account", 3) == 0; })) {
      state.SkipWithError("AddUser failed");
      break;
    }
  }
}

// with_hash: also compute the hash the component stores.
// with_hash: also compute the hash the component stores; minus_hash: and
// report the time less that of an adjacent bare hash (see TimedCall), the
// baseline of the component's figure of the same kind.
void AddUserRaw(benchmark::State& state, bool with_hash, bool minus_hash) {
  ScratchAccounts scratch;
  RawDb db = RawDb::Open(scratch.database, FixturePassword());
  RawStmt insert = db.Prepare(kInsertAccount);
  int64_t i = 0;
  for (auto _ : state) {
    TimedCall(state, minus_hash, [&] {
      insert.BindText(1, "new-" + std::to_string(i++));
      insert.BindText(2, with_hash ? HashLikeComponent("pw-new-account") : std::string("pw-new-account"));
      insert.BindText(3, "3");
      insert.BindText(4, kRightLabelUtf8);
      insert.BindText(5, "1");
      insert.Run();
      return true;
    });
  }
}

void UpdateUserComponent(benchmark::State& state, bool minus_hash) {
  ScratchAccounts scratch;
  scratch.root.Activate();
  Users users;
  if (users.UpdateUser(3, u"warm-up", u"pw-changed", 4) != 0) {
    state.SkipWithError("UpdateUser failed");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    // Alternate between two rows so that every update really changes a row.
    const int32_t id = static_cast<int32_t>(i % 2) + 1;
    const std::u16string name = u"renamed-" + FromUtf8(std::to_string(i));
    if (!TimedCall(state, minus_hash, [&] { return users.UpdateUser(id, name, u"pw-changed", 4) == 0; })) {
      state.SkipWithError("UpdateUser failed");
      break;
    }
    ++i;
  }
}

void UpdateUserRaw(benchmark::State& state, bool with_hash, bool minus_hash) {
  ScratchAccounts scratch;
  RawDb db = RawDb::Open(scratch.database, FixturePassword());
  RawStmt update = db.Prepare(kUpdateAccount);
  int64_t i = 0;
  for (auto _ : state) {
    TimedCall(state, minus_hash, [&] {
      update.BindText(1, "renamed-" + std::to_string(i));
      update.BindText(2, with_hash ? HashLikeComponent("pw-changed") : std::string("pw-changed"));
      update.BindText(3, "4");
      update.BindInt(4, i % 2 + 1);
      update.Run();
      ++i;
      return true;
    });
  }
}

// Hands out the xIDs of existing rows to delete, appending a batch of rows
// (outside the timed region) whenever they run out.
class RowsToDelete {
 public:
  explicit RowsToDelete(const std::string& database) : db_(RawDb::Open(database, FixturePassword())) {}

  int64_t Next(benchmark::State& state) {
    if (next_ > last_) {
      state.PauseTiming();
      AppendLegacyRows(db_, 0, kBatch);
      RawStmt range = db_.Prepare("SELECT max(xID) FROM UcAccount");
      if (!range.Step()) throw std::runtime_error("no rows");
      last_ = range.ColumnInt(0);
      next_ = last_ - kBatch + 1;
      state.ResumeTiming();
    }
    return next_++;
  }

 private:
  static constexpr int64_t kBatch = 2000;
  RawDb db_;
  int64_t next_ = 1;
  int64_t last_ = 0;
};

void DelUserComponent(benchmark::State& state) {
  ScratchAccounts scratch;
  scratch.root.Activate();
  Users users;
  RowsToDelete rows(scratch.database);
  // xID 0 names no row: the call only opens the pooled connection.
  if (users.DelUser(0) != 0) {
    state.SkipWithError("DelUser failed");
    return;
  }
  for (auto _ : state) {
    if (users.DelUser(static_cast<int32_t>(rows.Next(state))) != 0) {
      state.SkipWithError("DelUser failed");
      break;
    }
  }
}

void DelUserRaw(benchmark::State& state) {
  ScratchAccounts scratch;
  RawDb db = RawDb::Open(scratch.database, FixturePassword());
  RawStmt del = db.Prepare(kDeleteAccount);
  RowsToDelete rows(scratch.database);
  for (auto _ : state) {
    del.BindInt(1, rows.Next(state));
    del.Run();
  }
}

// ---- listing --------------------------------------------------------------------------

void GetUsersComponent(benchmark::State& state) {
  const int64_t rows = state.range(0);
  BenchRoot root(AccountFixture(rows, RowKind::kLegacy));
  root.Activate();
  Users users;
  if (users.GetUsers() == nullptr) {
    state.SkipWithError("GetUsers failed");
    return;
  }
  {
    OpCounts counts(state, "GetUsers/component/" + std::to_string(rows));
    for (auto _ : state) {
      std::unique_ptr<Recordset> set = users.GetUsers();
      if (set == nullptr || set->RecordCount() != rows) {
        state.SkipWithError("GetUsers did not list the fixture");
        break;
      }
      benchmark::DoNotOptimize(set.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Steps the same rows with raw sqlite3_step, touching every column of every
// row (texts by pointer and length, without copying them).
void GetUsersRaw(benchmark::State& state) {
  const int64_t rows = state.range(0);
  RawDb db = RawDb::Open(AccountFixture(rows, RowKind::kLegacy), FixturePassword());
  RawStmt select = db.Prepare(kSelectActive);
  const int columns = select.ColumnCount();
  {
    OpCounts counts(state, "GetUsers/raw_step/" + std::to_string(rows));
    for (auto _ : state) {
      int64_t seen = 0;
      size_t bytes = 0;
      while (select.Step()) {
        for (int c = 0; c < columns; ++c) bytes += select.ColumnText(c).size();
        ++seen;
      }
      select.Reset();
      if (seen != rows) {
        state.SkipWithError("the raw walk did not see the fixture");
        break;
      }
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---- creating a Users object ----------------------------------------------------------

// How long a root's files must stand unchanged before the settings and the
// registry reuse what they read under a file's stamp (FileStamp::Trustworthy
// rejects a stamp younger than 100 ms, since a rewrite within one clock tick
// could hide behind it), with a margin.
constexpr auto kStampsSettle = std::chrono::milliseconds(250);

// A host's creations in the steady state: the root was written more than a
// moment ago (the row "just after the hive file was replaced" is the other
// case).
void CreateUsersComponent(benchmark::State& state) {
  BenchRoot root(AccountFixture(1, RowKind::kLegacy), static_cast<int>(state.range(0)));
  root.Activate();
  std::this_thread::sleep_for(kStampsSettle);
  {
    Users probe;
    if (accounts::Maintenance::ConnectionText(probe).empty()) {
      state.SkipWithError("the root does not locate the database");
      return;
    }
  }
  {
    OpCounts counts(state, "CreateUsers/component/" + std::to_string(state.range(0)));
    for (auto _ : state) {
      Users users;
      benchmark::DoNotOptimize(&users);
    }
  }
}

// The same with a hive file rewritten (replaced under a new inode) before
// every creation, so that nothing read before can be reused: the cost of
// the first creation after an administrator changes the registry.
void CreateUsersFreshHive(benchmark::State& state) {
  BenchRoot root(AccountFixture(1, RowKind::kLegacy), static_cast<int>(state.range(0)));
  root.Activate();
  const std::string database = AccountFixture(1, RowKind::kLegacy);
  for (auto _ : state) {
    state.PauseTiming();
    root.SetDatabase(database);
    state.ResumeTiming();
    Users users;
    if (accounts::Maintenance::ConnectionText(users).empty()) {
      state.SkipWithError("the root does not locate the database");
      break;
    }
  }
}

void CreateUsersReadFiles(benchmark::State& state) {
  BenchRoot root(AccountFixture(1, RowKind::kLegacy), static_cast<int>(state.range(0)));
  std::vector<char> buffer;
  const std::string locator = root.LocatorPath();
  const std::string hive = root.HivePath();
  {
    OpCounts counts(state, "CreateUsers/read_files/" + std::to_string(state.range(0)));
    for (auto _ : state) {
      size_t n = ReadWholeFile(locator, buffer);
      n += ReadWholeFile(hive, buffer);
      benchmark::DoNotOptimize(n);
    }
  }
}

// ---- what checking that a path still names a file costs ---------------------------

// The options for the pool's check before a connection is handed out, on
// the path of the 1,000-account fixture: a stat of the path (what the
// check was), an fstat of an open descriptor (which tells a removed file
// by its link count but not a renamed directory above it), and the path
// watch the engine's connections keep (platform/fs: one system call for
// every watch of the process, no walk of the path).
void PathCheck(benchmark::State& state, int how) {
  const std::string path = AccountFixture(1000, RowKind::kLegacy);
  platform::fs::FileId id;
  if (!platform::fs::IdentifyRegular(path, id).ok()) {
    state.SkipWithError("cannot identify the fixture");
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<platform::fs::PathWatch> watch = platform::fs::WatchPath(path, id);
  if (fd < 0 || (how == 2 && watch == nullptr)) {
    state.SkipWithError("cannot open or watch the fixture");
    if (fd >= 0) ::close(fd);
    return;
  }
  {
    OpCounts counts(state, std::string("PathCheck/") + (how == 0 ? "stat" : how == 1 ? "fstat" : "watch"));
    for (auto _ : state) {
      bool same = false;
      if (how == 0) {
        platform::fs::FileId now;
        same = platform::fs::IdentifyRegular(path, now).ok() && now == id;
      } else if (how == 1) {
        struct stat st {};
        same = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
      } else {
        same = !watch->Changed();
      }
      benchmark::DoNotOptimize(same);
    }
  }
  ::close(fd);
}

// ---- the first operation of a new object ---------------------------------------------------

// A new Users object and its first CheckUser. Cold: the database is a fresh
// copy under a new name for every iteration, so no pooled connection exists
// for its connection text and the first call opens (and keys) the database.
// Warm: the same database every time, its connection kept by the pool.
void FirstOperation(benchmark::State& state, bool cold) {
  const std::string fixture = AccountFixture(1000, RowKind::kLegacy);
  BenchRoot root(fixture);
  root.Activate();
  auto probes = Probes(1000, 3, 64);
  if (!cold) {
    Users first;
    first.CheckUser(probes[0].name16, probes[0].password16);
  }
  size_t i = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      root.SetDatabase(CopyFixture(fixture));
      state.ResumeTiming();
    }
    const Probe& p = probes[i++ % probes.size()];
    Users users;
    if (users.CheckUser(p.name16, p.password16) != p.right) {
      state.SkipWithError("the first CheckUser failed");
      break;
    }
  }
}

// ---- cold processes ---------------------------------------------------------------------

// Runs a program with `input` on its standard input (never on its command
// line: it may hold a key or a password) and its output discarded; returns
// its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& root) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (!root.empty()) ::setenv("QUENLOR_ROOT", root.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string QuenlorBinary() { return std::string(QUENLOR_BINARY_DIR) + "/quenlor"; }

// kind: 0 a legacy row, 1 a hashed row, 2 a wrong password on a hashed row,
// 3 an unknown name, 4 a malformed hash.
void ColdUserCheck(benchmark::State& state, int kind) {
  const std::string database =
      kind == 0 ? AccountFixture(1000, RowKind::kLegacy) : HashedFixtureWithMalformedRow();
  BenchRoot root(database);
  const std::string name = kind == 3 ? "nobody" : kind == 4 ? kMalformedName : NameOf(42);
  const std::string password = kind == 0 ? PasswordOf(42) : kind == 2 ? "not the password" : kHashedPassword;
  const bool should_pass = kind <= 1;
  for (auto _ : state) {
    const int status = RunProgram({QuenlorBinary(), "user", "check", name, "--password-stdin"}, password + "\n",
                                  root.path());
    if (status < 0 || status == 127 || (status == 0) != should_pass) {
      state.SkipWithError("quenlor user check did not give the expected result");
      break;
    }
  }
}

// The engine's own shell opening the same file with the same raw key and
// running the component's query.
void ColdShell(benchmark::State& state, RowKind kind) {
  const std::string database =
      kind == RowKind::kLegacy ? AccountFixture(1000, RowKind::kLegacy) : HashedFixtureWithMalformedRow();
  const std::string script = "PRAGMA key = \"" + FixturePassword() +
                             "\";\nSELECT * FROM UcAccount WHERE xIsUsed = 1 AND xName = '" + NameOf(42) +
                             "' ORDER BY xID;\n";
  for (auto _ : state) {
    if (RunProgram({"sqlcipher", database}, script, "") != 0) {
      state.SkipWithError("the sqlcipher shell failed");
      break;
    }
  }
}

// ---- the memory a listing holds ---------------------------------------------------------------

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0) return std::stol(line.substr(length));
  }
  return -1;
}

// In a child process (so that the peak is the listing's own): the rise of
// the peak resident size from just before the listing to while its rows are
// held, in bytes. `component`: GetUsers; else the raw walk over the rows.
long ListingPeakBytes(const std::string& database, bool component) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  BenchRoot root(database);
  root.Activate();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    long rise = -1;
    try {
      // The peak so far is the parent's; start the count afresh.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKiB("VmRSS:");
      if (component) {
        Users users;
        std::unique_ptr<Recordset> set = users.GetUsers();
        if (set != nullptr && set->RecordCount() > 0) rise = StatusKiB("VmHWM:") - before;
      } else {
        RawDb db = RawDb::Open(database, FixturePassword());
        RawStmt select = db.Prepare(kSelectActive);
        size_t bytes = 0;
        while (select.Step()) {
          for (int c = 0; c < select.ColumnCount(); ++c) bytes += select.ColumnText(c).size();
        }
        benchmark::DoNotOptimize(bytes);
        rise = StatusKiB("VmHWM:") - before;
      }
    } catch (...) {
    }
    (void)!::write(out[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(out[1]);
  long rise = -1;
  if (::read(out[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise)) rise = -1;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return rise < 0 ? -1 : rise * 1024;
}

int64_t ListingRows() { return QuickMode() ? 10000 : 1000000; }

// Reports the peak as the iteration's "time" (in bytes, as manual time in
// seconds would mislead): bench/report.py reads the counters.
void ListingMemory(benchmark::State& state, bool component) {
  const std::string database = AccountFixture(ListingRows(), RowKind::kHashed);
  long peak = -1;
  for (auto _ : state) {
    peak = ListingPeakBytes(database, component);
    if (peak < 0) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  struct stat st {};
  ::stat(database.c_str(), &st);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["file_bytes"] = static_cast<double>(st.st_size);
}

// ---- the mixed load: 90% logins on legacy rows, 10% new accounts -------------------------

int64_t MixedRows() { return QuickMode() ? 1000 : 10000; }

// Shared by the threads of one run: a fresh copy of the fixture, made in the
// run's setup so that every repetition starts from the same table, and for
// the first design a copy of the same rows keyed with the passphrase it was
// deployed with (it paid the key derivation on every operation).
struct MixedShared {
  std::string database;
  std::string first_design_database;
  std::unique_ptr<BenchRoot> root;
};
MixedShared* mixed_shared = nullptr;

void MixedSetup(const benchmark::State&) {
  ClearComponentPool();
  mixed_shared = new MixedShared;
  mixed_shared->database = CopyFixture(AccountFixture(MixedRows(), RowKind::kLegacy));
  mixed_shared->first_design_database = PassphraseCopy(AccountFixture(MixedRows(), RowKind::kLegacy));
  mixed_shared->root = std::make_unique<BenchRoot>(mixed_shared->database);
  mixed_shared->root->Activate();
}

void MixedTeardown(const benchmark::State&) {
  delete mixed_shared;
  mixed_shared = nullptr;
}

bool IsAddition(int64_t op) { return op % 10 == 9; }

void MixedComponent(benchmark::State& state) {
  auto probes = Probes(MixedRows(), 100 + static_cast<uint64_t>(state.thread_index()));
  Users users;  // one object per thread, as each client thread creates its own
  users.CheckUser(probes[0].name16, probes[0].password16);
  const std::u16string prefix = FromUtf8("mixed-" + std::to_string(state.thread_index()) + "-");
  int64_t op = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    int32_t result;
    if (IsAddition(op)) {
      result = users.AddUser(prefix + FromUtf8(std::to_string(op)), u"pw-new-account", 2);
    } else {
      const Probe& p = probes[static_cast<size_t>(op) % probes.size()];
      result = users.CheckUser(p.name16, p.password16);
    }
    if (result == kFailure) ++failures;
    ++op;
  }
  if (failures > 0) state.SkipWithError("an operation of the mixed load failed");
  state.SetItemsProcessed(state.iterations());
}

void MixedRaw(benchmark::State& state) {
  auto probes = Probes(MixedRows(), 100 + static_cast<uint64_t>(state.thread_index()));
  RawLogin login(mixed_shared->database);
  RawStmt insert = login.db().Prepare(kInsertAccount);
  const std::string prefix = "mixed-" + std::to_string(state.thread_index()) + "-";
  int64_t op = 0;
  for (auto _ : state) {
    try {
      if (IsAddition(op)) {
        insert.BindText(1, prefix + std::to_string(op));
        insert.BindText(2, HashLikeComponent("pw-new-account"));
        insert.BindText(3, "2");
        insert.BindText(4, kRightLabelUtf8);
        insert.BindText(5, "1");
        insert.Run();
      } else {
        const Probe& p = probes[static_cast<size_t>(op) % probes.size()];
        benchmark::DoNotOptimize(login.CheckUser(p.name, p.password));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    ++op;
  }
  state.SetItemsProcessed(state.iterations());
}

// hash: 1 when the design's new accounts also pay for the hash.
void MixedFirstDesign(benchmark::State& state, bool hash) {
  auto probes = Probes(MixedRows(), 100 + static_cast<uint64_t>(state.thread_index()));
  FirstDesign design(mixed_shared->first_design_database, FirstDesignPassphrase());
  const std::string prefix = "mixed-" + std::to_string(state.thread_index()) + "-";
  int64_t op = 0;
  for (auto _ : state) {
    try {
      if (IsAddition(op)) {
        design.AddUser(prefix + std::to_string(op), "pw-new-account", 2, hash);
      } else {
        const Probe& p = probes[static_cast<size_t>(op) % probes.size()];
        benchmark::DoNotOptimize(design.CheckUser(p.name, p.password));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    ++op;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- threads ------------------------------------------------------------------------------

int64_t ScaleRows() { return QuickMode() ? 1000 : 10000; }
constexpr int kMaxScaleThreads = 64;

// Shared by the threads of one threaded run: one database for all, or a
// copy per thread; for the component, one Users object per thread made in
// the setup (each names its thread's database, which the environment can
// name for one object at a time only).
struct ScaleShared {
  std::vector<std::string> databases;
  std::vector<std::unique_ptr<BenchRoot>> roots;
  std::vector<std::unique_ptr<Users>> users;
};
ScaleShared* scale_shared = nullptr;

void ScaleSetupWith(const benchmark::State& state, bool own_file, int64_t rows, RowKind kind) {
  ClearComponentPool();
  scale_shared = new ScaleShared;
  const std::string fixture = AccountFixture(rows, kind);
  const int threads = std::min(state.threads(), kMaxScaleThreads);
  for (int t = 0; t < threads; ++t) {
    scale_shared->databases.push_back(own_file ? CopyFixture(fixture) : fixture);
    scale_shared->roots.push_back(std::make_unique<BenchRoot>(scale_shared->databases.back()));
    scale_shared->roots.back()->Activate();
    scale_shared->users.push_back(std::make_unique<Users>());
  }
}

void ScaleSetup(const benchmark::State& state) { ScaleSetupWith(state, false, ScaleRows(), RowKind::kLegacy); }
void ScaleSetupOwnFile(const benchmark::State& state) {
  ScaleSetupWith(state, true, ScaleRows(), RowKind::kLegacy);
}
void ScaleSetupHashed(const benchmark::State& state) {
  ScaleSetupWith(state, false, 1000, RowKind::kHashed);
}

void ScaleTeardown(const benchmark::State&) {
  delete scale_shared;
  scale_shared = nullptr;
  ClearComponentPool();
}

// Logins by the thread's own `check` (the component's Users object, or a
// raw connection) on the thread's database.
template <class Check>
void ScaleLogins(benchmark::State& state, Check check) {
  auto probes = Probes(ScaleRows(), 200 + static_cast<uint64_t>(state.thread_index()));
  if (check(probes[0]) != probes[0].right) {
    state.SkipWithError("the login does not find a fixture account");
    return;
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(check(probes[i++ % probes.size()]));
  state.SetItemsProcessed(state.iterations());
}

void ScaleCheckUser(benchmark::State& state) {
  Users& users = *scale_shared->users[static_cast<size_t>(state.thread_index())];
  ScaleLogins(state, [&](const Probe& p) { return users.CheckUser(p.name16, p.password16); });
}

// The same statement on a raw connection of the thread's own.
void ScaleCheckUserRaw(benchmark::State& state) {
  RawLoginExact login(scale_shared->databases[static_cast<size_t>(state.thread_index())]);
  ScaleLogins(state, [&](const Probe& p) { return login.CheckUser(p.name16, p.password16); });
}

// Logins on hashed rows on every core: the component against bare
// verification on as many threads.
void HashedCheckUserThreads(benchmark::State& state) {
  auto probes = Probes(1000, 300 + static_cast<uint64_t>(state.thread_index()), 64);
  Users& users = *scale_shared->users[static_cast<size_t>(state.thread_index())];
  const std::u16string password = FromUtf8(kHashedPassword);
  size_t i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    failures += users.CheckUser(p.name16, password) != p.right;
  }
  if (failures > 0) state.SkipWithError("a hashed login failed");
  state.SetItemsProcessed(state.iterations());
}

void BareVerifyThreads(benchmark::State& state) { BareVerify(state); }

int AllCores() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, static_cast<unsigned>(kMaxScaleThreads)));
}

// Registers a single-threaded benchmark that starts from an empty pool.
template <class Fn, class... Args>
benchmark::internal::Benchmark* Register(const char* name, Fn fn, Args... args) {
  return benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
    ClearComponentPool();
    fn(state, args...);
  });
}

}  // namespace

void RegisterAccountBenchmarks() {
  const std::vector<int64_t> sizes =
      QuickMode() ? std::vector<int64_t>{1000, 10000} : std::vector<int64_t>{1000, 10000, 100000, 1000000};
  for (int64_t n : sizes) {
    Register("CheckUserLegacy/component", CheckUserLegacyComponent)->Arg(n);
    Register("CheckUserLegacy/raw_exact", CheckUserLegacyRaw)->Arg(n);
    Register("CheckUserLegacy/first_design", CheckUserLegacyFirstDesign)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
  }

  Register("CheckUserHashed/component", CheckUserHashed, 0)->Unit(benchmark::kMillisecond);
  Register("CheckUserWrongPassword/component", CheckUserHashed, 1)
      ->Unit(benchmark::kMillisecond);
  Register("CheckUserUnknownName/component", CheckUserHashed, 2)
      ->Unit(benchmark::kMillisecond);
  Register("CheckUserMalformedHash/component", CheckUserHashed, 3)
      ->Unit(benchmark::kMillisecond);
  Register("Hash/verify", BareVerify)->Unit(benchmark::kMillisecond);
  Register("Hash/hash", BareHash)->Unit(benchmark::kMillisecond);

  const int paired_iterations = QuickMode() ? 2 : 60;
  Register("AddUser/component", AddUserComponent, false)->Unit(benchmark::kMillisecond);
  Register("AddUser/component_minus_hash", AddUserComponent, true)
      ->UseManualTime()->Iterations(paired_iterations)->Unit(benchmark::kMillisecond);
  Register("AddUser/raw", AddUserRaw, false, false)->Unit(benchmark::kMillisecond);
  Register("AddUser/raw_with_hash", AddUserRaw, true, false)->Unit(benchmark::kMillisecond);
  Register("AddUser/raw_with_hash_minus_hash", AddUserRaw, true, true)
      ->UseManualTime()->Iterations(paired_iterations)->Unit(benchmark::kMillisecond);
  Register("UpdateUser/component", UpdateUserComponent, false)->Unit(benchmark::kMillisecond);
  Register("UpdateUser/component_minus_hash", UpdateUserComponent, true)
      ->UseManualTime()->Iterations(paired_iterations)->Unit(benchmark::kMillisecond);
  Register("UpdateUser/raw", UpdateUserRaw, false, false)->Unit(benchmark::kMillisecond);
  Register("UpdateUser/raw_with_hash", UpdateUserRaw, true, false)->Unit(benchmark::kMillisecond);
  Register("UpdateUser/raw_with_hash_minus_hash", UpdateUserRaw, true, true)
      ->UseManualTime()->Iterations(paired_iterations)->Unit(benchmark::kMillisecond);
  Register("DelUser/component", DelUserComponent)->Unit(benchmark::kMillisecond);
  Register("DelUser/raw", DelUserRaw)->Unit(benchmark::kMillisecond);

  const int64_t big_listing = QuickMode() ? 10000 : 100000;
  for (int64_t n : {int64_t{1}, big_listing}) {
    Register("GetUsers/component", GetUsersComponent)->Arg(n);
    Register("GetUsers/raw_step", GetUsersRaw)->Arg(n);
  }

  for (int64_t values : {10, 10000}) {
    Register("CreateUsers/component", CreateUsersComponent)->Arg(values);
    Register("CreateUsers/read_files", CreateUsersReadFiles)->Arg(values);
    Register("CreateUsers/component_fresh_hive", CreateUsersFreshHive)->Arg(values);
  }

  Register("PathCheck/stat", PathCheck, 0);
  Register("PathCheck/fstat", PathCheck, 1);
  Register("PathCheck/watch", PathCheck, 2);

  Register("FirstOp/cold", FirstOperation, true)->Unit(benchmark::kMillisecond);
  Register("Cold/user_check_legacy", ColdUserCheck, 0)->Unit(benchmark::kMillisecond);
  Register("Cold/user_check_hashed", ColdUserCheck, 1)->Unit(benchmark::kMillisecond);
  Register("Cold/user_check_wrong_password", ColdUserCheck, 2)->Unit(benchmark::kMillisecond);
  Register("Cold/user_check_unknown_name", ColdUserCheck, 3)->Unit(benchmark::kMillisecond);
  Register("Cold/user_check_malformed_hash", ColdUserCheck, 4)->Unit(benchmark::kMillisecond);
  Register("Cold/sqlcipher_shell_legacy", ColdShell, RowKind::kLegacy)->Unit(benchmark::kMillisecond);
  Register("Cold/sqlcipher_shell_hashed", ColdShell, RowKind::kHashed)->Unit(benchmark::kMillisecond);
  Register("ListingMemory/component", ListingMemory, true)->Iterations(1)->Unit(benchmark::kMillisecond);
  Register("ListingMemory/raw_step", ListingMemory, false)->Iterations(1)->Unit(benchmark::kMillisecond);
  Register("FirstOp/warm", FirstOperation, false)->Unit(benchmark::kMicrosecond);

  const int mixed_threads = 8;
  benchmark::RegisterBenchmark("Mixed/component", MixedComponent)
      ->Setup(MixedSetup)->Teardown(MixedTeardown)->Threads(mixed_threads)->UseRealTime();
  benchmark::RegisterBenchmark("Mixed/raw_sqlcipher", MixedRaw)
      ->Setup(MixedSetup)->Teardown(MixedTeardown)->Threads(mixed_threads)->UseRealTime();
  benchmark::RegisterBenchmark("Mixed/first_design", MixedFirstDesign, false)
      ->Setup(MixedSetup)->Teardown(MixedTeardown)->Threads(mixed_threads)->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Mixed/first_design_hashing", MixedFirstDesign, true)
      ->Setup(MixedSetup)->Teardown(MixedTeardown)->Threads(mixed_threads)->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  const std::vector<int> thread_counts = QuickMode() ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
  const int top_threads = thread_counts.back();
  auto* scale = benchmark::RegisterBenchmark("Scale/CheckUserLegacy", ScaleCheckUser);
  scale->Setup(ScaleSetup)->Teardown(ScaleTeardown)->UseRealTime();
  for (int t : thread_counts) scale->Threads(t);
  benchmark::RegisterBenchmark("Scale/raw_same_file", ScaleCheckUserRaw)
      ->Setup(ScaleSetup)->Teardown(ScaleTeardown)->UseRealTime()->Threads(1)->Threads(top_threads);
  benchmark::RegisterBenchmark("Scale/component_own_file", ScaleCheckUser)
      ->Setup(ScaleSetupOwnFile)->Teardown(ScaleTeardown)->UseRealTime()->Threads(1)->Threads(top_threads);
  benchmark::RegisterBenchmark("Scale/raw_own_file", ScaleCheckUserRaw)
      ->Setup(ScaleSetupOwnFile)->Teardown(ScaleTeardown)->UseRealTime()->Threads(1)->Threads(top_threads);
  const int cores = QuickMode() ? 2 : AllCores();
  benchmark::RegisterBenchmark("AllCores/component_hashed", HashedCheckUserThreads)
      ->Setup(ScaleSetupHashed)->Teardown(ScaleTeardown)->UseRealTime()->Threads(cores)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AllCores/bare_verify", BareVerifyThreads)
      ->UseRealTime()->Threads(cores)->Unit(benchmark::kMillisecond);
}

}  // namespace quenlor::bench
