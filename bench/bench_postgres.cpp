// Benchmarks of the shared deployment: the component on a PostgreSQL server,
// against raw libpq prepared statements on a kept connection and against a
// connection opened for every operation, and the login from several client
// processes at once.
//
// They run only when a server is named: QUENLOR_TEST_PG_URI (a
// postgresql:// URI) and QUENLOR_TEST_PG_PASSWORD_FILE (the file holding the
// server password), as scripts/pg-test-server prints them. The benchmarks
// own the UcAccount table of that database: they drop and refill it.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.h"
#include "bench/bench_support.h"
#include "bench/child_processes.h"
#include "bench/first_design.h"
#include "dll/Quenlor/accounts/accounts.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "quenlor/users.hpp"

namespace quenlor::bench {
namespace {

struct PgServer {
  std::string uri;
  std::string password;
};

const PgServer* Server() {
  static const PgServer* server = []() -> const PgServer* {
    const char* uri = std::getenv("QUENLOR_TEST_PG_URI");
    const char* password_file = std::getenv("QUENLOR_TEST_PG_PASSWORD_FILE");
    if (uri == nullptr || *uri == '\0') return nullptr;
    auto* s = new PgServer{uri, {}};
    if (password_file != nullptr && *password_file != '\0') {
      std::ifstream in(password_file);
      if (!in || !std::getline(in, s->password)) throw std::runtime_error("cannot read the server password");
    }
    return s;
  }();
  return server;
}

// A raw libpq connection. Raises std::runtime_error with the server's message.
class PgConn {
 public:
  PgConn() {
    const char* keys[] = {"dbname", "password", nullptr};
    const char* values[] = {Server()->uri.c_str(), Server()->password.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw std::bad_alloc();
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("connect: " + message);
    }
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() { PQfinish(conn_); }

  void Exec(const char* sql) { Check(PQexec(conn_, sql)); }
  void Prepare(const char* name, const char* sql, int params) {
    Check(PQprepare(conn_, name, sql, params, nullptr));
  }
  // Runs a prepared statement with text parameters; returns the result.
  std::unique_ptr<PGresult, void (*)(PGresult*)> Run(const char* name, const std::vector<const char*>& params) {
    PGresult* result = PQexecPrepared(conn_, name, static_cast<int>(params.size()), params.data(), nullptr,
                                      nullptr, 0);
    return Check(result);
  }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> Check(PGresult* result) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> owner(result, PQclear);
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(conn_));
    }
    return owner;
  }
  PGconn* conn_ = nullptr;
};

constexpr char kPgSelectByName[] = "SELECT * FROM UcAccount WHERE xIsUsed = 1 AND xName = $1 ORDER BY xID";
constexpr char kPgInsert[] =
    "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ($1, $2, $3, $4, $5)";

int64_t PgRows() { return QuickMode() ? 1000 : 10000; }

// Recreates the account table through the engine (so that its schema is the
// one `quenlor init` makes) and fills it on the server in one statement.
void FillServer() {
  {
    PgConn conn;
    conn.Exec("DROP TABLE IF EXISTS UcAccount");
  }
  // The throwaway server speaks no TLS: the engine sends it the password
  // only when told that it may, as the root's settings tell the component.
  engines::OpenParams params{Server()->uri, Server()->password};
  params.allow_unverified_server = !engines::ServerTransportProblem(Server()->uri).empty();
  engines::CreateDatabase(params, accounts::AccountDdl());
  PgConn conn;
  conn.Prepare("fill",
               "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) "
               "SELECT 'user' || lpad(i::text, 7, '0'), 'pw-' || lpad(i::text, 7, '0') || '-x', "
               "(i % 97) + 1, $1, 1 FROM generate_series(0, $2::int - 1) AS i",
               2);
  std::string rows = std::to_string(PgRows());
  conn.Run("fill", {kRightLabelUtf8, rows.c_str()});
  conn.Exec("ANALYZE UcAccount");
}

std::unique_ptr<BenchRoot> pg_root;

void PgSetup(const benchmark::State&) {
  ClearComponentPool();
  // The server password is the database password of the root. The root comes
  // first: its settings are what lets the engine reach the throwaway server,
  // which speaks no TLS, when the table is made.
  pg_root = std::make_unique<BenchRoot>(Server()->uri, 10, Server()->password);
  pg_root->Activate();
  static bool filled = [] {
    FillServer();
    return true;
  }();
  (void)filled;
}

void PgTeardown(const benchmark::State&) { pg_root.reset(); }

struct Login {
  std::string name, password;
  std::u16string name16, password16;
  int32_t right;
};

std::vector<Login> Logins(uint64_t seed) {
  std::vector<Login> out;
  uint64_t x = seed * 2654435761u + 1;
  for (int i = 0; i < 1024; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    int64_t row = static_cast<int64_t>((x >> 33) % static_cast<uint64_t>(PgRows()));
    Login l{NameOf(row), PasswordOf(row), {}, {}, RightOf(row)};
    l.name16 = FromUtf8(l.name);
    l.password16 = FromUtf8(l.password);
    out.push_back(std::move(l));
  }
  return out;
}

int32_t RawCheck(PgConn& conn, const Login& l) {
  auto result = conn.Run("check", {l.name.c_str()});
  int password_col = PQfnumber(result.get(), "xstr1");
  int right_col = PQfnumber(result.get(), "xright");
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    if (l.password == PQgetvalue(result.get(), r, password_col)) {
      return static_cast<int32_t>(std::strtol(PQgetvalue(result.get(), r, right_col), nullptr, 10));
    }
  }
  return kFailure;
}

void PgCheckUserComponent(benchmark::State& state) {
  auto logins = Logins(1);
  Users users;
  if (users.CheckUser(logins[0].name16, logins[0].password16) != logins[0].right) {
    state.SkipWithError("CheckUser on the server does not find a fixture account");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Login& l = logins[i++ % logins.size()];
    benchmark::DoNotOptimize(users.CheckUser(l.name16, l.password16));
  }
}

void PgCheckUserRaw(benchmark::State& state, bool connect_per_op) {
  auto logins = Logins(1);
  auto conn = std::make_unique<PgConn>();
  conn->Prepare("check", kPgSelectByName, 1);
  size_t i = 0;
  for (auto _ : state) {
    const Login& l = logins[i++ % logins.size()];
    if (connect_per_op) {
      conn = std::make_unique<PgConn>();
      conn->Prepare("check", kPgSelectByName, 1);
    }
    int32_t right = RawCheck(*conn, l);
    if (right != l.right) {
      state.SkipWithError("the raw query does not find a fixture account");
      break;
    }
  }
}

// The call's time less that of a bare hash at the same cost run next to it,
// in alternating order (see TimedCall in bench_accounts.cpp).
void PgAddUserComponent(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Users users;
  if (users.AddUser(u"pg-warm-up", u"pw-new-account", 3) != 0) {
    state.SkipWithError("AddUser on the server failed");
    return;
  }
  auto hash = [] {
    std::string h = HashLikeComponent("pw-new-account");
    benchmark::DoNotOptimize(h.data());
  };
  int64_t i = 0;
  for (auto _ : state) {
    const bool hash_first = i % 2 == 1;
    const std::u16string name = u"pg-new-" + FromUtf8(std::to_string(i++));
    const auto t0 = Clock::now();
    if (hash_first) hash();
    const auto t1 = Clock::now();
    const int32_t result = users.AddUser(name, u"pw-new-account", 3);
    const auto t2 = Clock::now();
    if (!hash_first) hash();
    const auto t3 = Clock::now();
    std::chrono::duration<double> statement = (t2 - t1) - (hash_first ? t1 - t0 : t3 - t2);
    state.SetIterationTime(statement.count());
    if (result != 0) {
      state.SkipWithError("AddUser on the server failed");
      break;
    }
  }
}

// minus_hash: the insert stores a hash, and the time reported is the call's
// less that of a bare hash next to it, in alternating order, as for the
// component.
void PgAddUserRaw(benchmark::State& state, bool minus_hash) {
  using Clock = std::chrono::steady_clock;
  PgConn conn;
  conn.Prepare("insert", kPgInsert, 5);
  int64_t i = 0;
  for (auto _ : state) {
    std::string name = "pg-raw-" + std::to_string(i);
    if (!minus_hash) {
      conn.Run("insert", {name.c_str(), "pw-new-account", "3", kRightLabelUtf8, "1"});
      ++i;
      continue;
    }
    const bool hash_first = i++ % 2 == 1;
    auto hash = [] { return HashLikeComponent("pw-new-account"); };
    const auto t0 = Clock::now();
    if (hash_first) benchmark::DoNotOptimize(hash());
    const auto t1 = Clock::now();
    const std::string stored = hash();
    conn.Run("insert", {name.c_str(), stored.c_str(), "3", kRightLabelUtf8, "1"});
    const auto t2 = Clock::now();
    if (!hash_first) benchmark::DoNotOptimize(hash());
    const auto t3 = Clock::now();
    std::chrono::duration<double> statement = (t2 - t1) - (hash_first ? t1 - t0 : t3 - t2);
    state.SetIterationTime(statement.count());
  }
}

// `processes` client processes, each with its own Users object, run logins
// for a fixed count; the time reported is wall time per login of all of them.
void PgProcesses(benchmark::State& state, int processes) {
  const int kLogins = QuickMode() ? 50 : 2000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        int status = 0;
        try {
          auto logins = Logins(static_cast<uint64_t>(p) + 10);
          Users users;
          for (int n = 0; n < kLogins && status == 0; ++n) {
            const Login& l = logins[static_cast<size_t>(n) % logins.size()];
            if (users.CheckUser(l.name16, l.password16) != l.right) status = 1;
          }
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    const bool ok = AllExitedCleanly(children);
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(wall.count() / (static_cast<double>(processes) * kLogins));
    if (!ok) {
      state.SkipWithError("a client process failed");
      break;
    }
  }
}

}  // namespace

void RegisterPostgresBenchmarks() {
  if (Server() == nullptr) return;
  auto with_server = [](benchmark::internal::Benchmark* b) { b->Setup(PgSetup)->Teardown(PgTeardown); };
  with_server(benchmark::RegisterBenchmark("Pg/CheckUser/component", PgCheckUserComponent));
  with_server(benchmark::RegisterBenchmark("Pg/CheckUser/raw_libpq", PgCheckUserRaw, false));
  with_server(benchmark::RegisterBenchmark("Pg/CheckUser/connect_per_op", PgCheckUserRaw, true)
                  ->Unit(benchmark::kMillisecond));
  with_server(benchmark::RegisterBenchmark("Pg/AddUser/component_minus_hash", PgAddUserComponent)
                  ->UseManualTime()
                  ->Iterations(QuickMode() ? 2 : 60)
                  ->Unit(benchmark::kMillisecond));
  with_server(benchmark::RegisterBenchmark("Pg/AddUser/raw_libpq", PgAddUserRaw, false));
  with_server(benchmark::RegisterBenchmark("Pg/AddUser/raw_libpq_with_hash_minus_hash", PgAddUserRaw, true)
                  ->UseManualTime()
                  ->Iterations(QuickMode() ? 2 : 60)
                  ->Unit(benchmark::kMillisecond));
  for (int p : {1, 4}) {
    with_server(benchmark::RegisterBenchmark(("PgProcesses/" + std::to_string(p)).c_str(), PgProcesses, p)
                    ->UseManualTime()
                    ->Iterations(1));
  }
}

}  // namespace quenlor::bench
