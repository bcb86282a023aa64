// Benchmarks of the account operations through the C++ API, each next to the
// baseline its figure is a ratio against (see docs/benchmarks.md, written by
// bench/run). Names are "<figure>/<variant>[/<size>]"; bench/report.py pairs
// them by those names.
#include <sodium.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dll/Quenlor/accounts/accounts.h"
#include "bench/bench_registry.h"
#include "bench/bench_support.h"
#include "bench/first_design.h"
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
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    int32_t right = users.CheckUser(p.name16, p.password16);
    benchmark::DoNotOptimize(right);
  }
  state.SetItemsProcessed(state.iterations());
}

void CheckUserLegacyRaw(benchmark::State& state) {
  int64_t rows = state.range(0);
  RawLogin login(AccountFixture(rows, RowKind::kLegacy));
  auto probes = Probes(rows, 1);
  if (login.CheckUser(probes[0].name, probes[0].password) != probes[0].right) {
    state.SkipWithError("the raw query does not find a fixture account");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    int32_t right = login.CheckUser(p.name, p.password);
    benchmark::DoNotOptimize(right);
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

// kind: 0 the right password, 1 a wrong password, 2 a name no account has.
void CheckUserHashed(benchmark::State& state, int kind) {
  constexpr int64_t kRows = 1000;
  BenchRoot root(AccountFixture(kRows, RowKind::kHashed));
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
    } else {
      right = users.CheckUser(u"nobody-" + p.name16, right_password);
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
  for (auto _ : state) {
    std::unique_ptr<Recordset> set = users.GetUsers();
    if (set == nullptr || set->RecordCount() != rows) {
      state.SkipWithError("GetUsers did not list the fixture");
      break;
    }
    benchmark::DoNotOptimize(set.get());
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
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---- creating a Users object ----------------------------------------------------------

void CreateUsersComponent(benchmark::State& state) {
  BenchRoot root(AccountFixture(1, RowKind::kLegacy), static_cast<int>(state.range(0)));
  root.Activate();
  {
    Users probe;
    if (accounts::Maintenance::ConnectionText(probe).empty()) {
      state.SkipWithError("the root does not locate the database");
      return;
    }
  }
  for (auto _ : state) {
    Users users;
    benchmark::DoNotOptimize(&users);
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
  for (auto _ : state) {
    size_t n = ReadWholeFile(locator, buffer);
    n += ReadWholeFile(hive, buffer);
    benchmark::DoNotOptimize(n);
  }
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

// ---- the mixed load: 90% logins on legacy rows, 10% new accounts -------------------------

int64_t MixedRows() { return QuickMode() ? 1000 : 10000; }

// Shared by the threads of one run: a fresh copy of the fixture, made in the
// run's setup so that every repetition starts from the same table.
struct MixedShared {
  std::string database;
  std::unique_ptr<BenchRoot> root;
};
MixedShared* mixed_shared = nullptr;

void MixedSetup(const benchmark::State&) {
  ClearComponentPool();
  mixed_shared = new MixedShared;
  mixed_shared->database = CopyFixture(AccountFixture(MixedRows(), RowKind::kLegacy));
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
  FirstDesign design(mixed_shared->database, FixturePassword());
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

void ScaleSetup(const benchmark::State&) {
  ClearComponentPool();
  mixed_shared = new MixedShared;
  mixed_shared->database = AccountFixture(ScaleRows(), RowKind::kLegacy);
  mixed_shared->root = std::make_unique<BenchRoot>(mixed_shared->database);
  mixed_shared->root->Activate();
}

void ScaleCheckUser(benchmark::State& state) {
  auto probes = Probes(ScaleRows(), 200 + static_cast<uint64_t>(state.thread_index()));
  Users users;
  users.CheckUser(probes[0].name16, probes[0].password16);
  size_t i = 0;
  for (auto _ : state) {
    const Probe& p = probes[i++ % probes.size()];
    benchmark::DoNotOptimize(users.CheckUser(p.name16, p.password16));
  }
  state.SetItemsProcessed(state.iterations());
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
    Register("CheckUserLegacy/raw_indexed", CheckUserLegacyRaw)->Arg(n);
    Register("CheckUserLegacy/first_design", CheckUserLegacyFirstDesign)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
  }

  Register("CheckUserHashed/component", CheckUserHashed, 0)->Unit(benchmark::kMillisecond);
  Register("CheckUserWrongPassword/component", CheckUserHashed, 1)
      ->Unit(benchmark::kMillisecond);
  Register("CheckUserUnknownName/component", CheckUserHashed, 2)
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

  Register("FirstOp/cold", FirstOperation, true)->Unit(benchmark::kMillisecond);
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

  auto* scale = benchmark::RegisterBenchmark("Scale/CheckUserLegacy", ScaleCheckUser);
  scale->Setup(ScaleSetup)->Teardown(MixedTeardown)->UseRealTime();
  for (int t : QuickMode() ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8}) scale->Threads(t);
}

}  // namespace quenlor::bench
