// Server deployments with standbys: the pool's failover rules, where reads
// go under ReadFrom, and a failover under load.
//
// The rules are shown on the run's test server through a relay that refuses
// or cuts connections (tests/support/pg_test_cluster.h): a connect failure is
// retried once on a new connection and never more, a pooled session whose
// server went away is replaced at hand-out, a write cut after it reached the
// server is never sent again. The other tests start a primary and standbys of
// their own. The failover run here is short (QUENLOR_FAILOVER_SECONDS, default
// 4, sets its length, QUENLOR_FAILOVER_PROCESSES and _THREADS its shape,
// default 2 x 3; scripts/failover runs it longer) and prints its figures as
// [failover] lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dll/Quenlor/data/pool.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/postgres_engine.h"
#include "quenlor/users.hpp"
#include "tests/support/account_fixture.h"
#include "tests/support/pg_test_cluster.h"

namespace quenlor::testing {
namespace {

std::u16string U16(const std::string& s) { return platform::Utf8ToUtf16(s); }

int PortOf(const std::string& uri) {
  const size_t at = uri.find("127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(uri.c_str() + at + 10);
}

// ---- the rules, through a relay to the run's test server ----------------------

class FailoverRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
    machine_ = std::make_unique<AccountMachine>(kPostgresBackend);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    server_ = *PgTestServer::FromEnvironment();
    data::Pool::Instance().Clear();
  }
  void TearDown() override { data::Pool::Instance().Clear(); }

  // Points the machine at the server through a relay that closes its first
  // `refuse_first` connections at once.
  std::unique_ptr<TcpRelay> Relay(int refuse_first) {
    auto relay = std::make_unique<TcpRelay>(PortOf(server_.uri), refuse_first);
    const std::string uri = "postgresql://quenlor@127.0.0.1:" + std::to_string(relay->port()) + "/quenlor_test";
    machine_->RegisterDataSource(WithUriParam(VerifiedTlsUri(uri, server_.ca_file),
                                              machine_->data_source().substr(machine_->data_source().find("options="))));
    return relay;
  }

  std::unique_ptr<AccountMachine> machine_;
  PgTestServer server_;
};

TEST_F(FailoverRulesTest, AConnectFailureIsRetriedOnceOnANewConnection) {
  {
    Users setup;
    ASSERT_EQ(setup.AddUser(u"alice", u"pw-1", 4), 0);
  }
  struct Case {
    int refused;
    bool write;
    int32_t result;
  } cases[] = {
      {1, false, 4}, {2, false, kFailure},  // a login
      {1, true, 0},  {2, true, kFailure},   // an add
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.refused) + (c.write ? " refused, add" : " refused, login"));
    data::Pool::Instance().Clear();
    auto relay = Relay(c.refused);
    Users users;
    if (c.write) {
      EXPECT_EQ(users.AddUser(U16("bob" + std::to_string(added++)), u"pw", 2), c.result);
    } else {
      EXPECT_EQ(users.CheckUser(u"alice", u"pw-1"), c.result);
    }
    EXPECT_EQ(relay->accepted(), 2) << "one try and exactly one retry";
  }
  ResultData rows = machine_->Query("SELECT count(*) FROM UcAccount WHERE xName LIKE 'bob%'");
  EXPECT_EQ(rows.rows.at(0).at(0).integer(), 1);
}

TEST_F(FailoverRulesTest, APooledSessionWhoseServerWentAwayIsReplacedAtHandOut) {
  auto relay = Relay(0);
  Users users;
  ASSERT_EQ(users.AddUser(u"carol", u"pw-c", 3), 0);
  ASSERT_EQ(users.CheckUser(u"carol", u"pw-c"), 3);
  ASSERT_EQ(relay->accepted(), 1) << "the pooled session served both";
  relay->DropAll();
  EXPECT_EQ(users.CheckUser(u"carol", u"pw-c"), 3);
  EXPECT_EQ(users.AddUser(u"dave", u"pw-d", 1), 0);
  EXPECT_EQ(relay->accepted(), 2);
}

TEST_F(FailoverRulesTest, AWriteCutAfterItReachedTheServerIsNotSentAgain) {
  // Each insert that reaches the server counts itself (a sequence is outside
  // transactions) and then takes a while.
  machine_->Sql("CREATE SEQUENCE tries");
  machine_->Sql(
      "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM nextval('tries'); PERFORM pg_sleep(1); RETURN NEW; END $$");
  machine_->Sql("CREATE TRIGGER slow BEFORE INSERT ON UcAccount FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  auto relay = Relay(0);
  Users users;
  // The connection is cut once the insert is running on the server.
  std::thread cutter([&] {
    for (int poll = 0; poll < 500; ++poll) {
      if (machine_->Query("SELECT is_called::int FROM tries").rows.at(0).at(0).integer() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    relay->DropAll();
  });
  EXPECT_EQ(users.AddUser(u"erin", u"pw-e", 1), kFailure);
  cutter.join();
  EXPECT_EQ(relay->accepted(), 1) << "the write went out once, on one connection";
  EXPECT_EQ(machine_->Query("SELECT last_value FROM tries").rows.at(0).at(0).integer(), 1);
  EXPECT_LE(machine_->Query("SELECT count(*) FROM UcAccount").rows.at(0).at(0).integer(), 1);
}

// ---- a primary and standbys of the test's own ----------------------------------

// Sessions of the component (application_name quenlor) on one server.
int64_t ComponentSessions(const PgTestCluster& cluster, size_t index) {
  auto conn = engines::OpenPostgres(
      {WithUriParam(cluster.HostUri(index), "application_name=checker"), cluster.server().password});
  return conn->Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quenlor'", {})
      .rows.at(0)
      .at(0)
      .integer();
}

TEST(ReplicaTest, ReadFromDecidesWhereLoginsReadAndWritesStayOnThePrimary) {
  if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
  PgTestCluster cluster(2);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  AccountMachine machine(cluster.server());
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"alice", u"pw-a", 6), 0);
  }
  struct Case {
    const char* read_from;
    std::vector<bool> used;  // primary, standby1, standby2
  } cases[] = {
      {"primary", {true, false, false}},
      {"standby", {false, true, true}},
      {"any", {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_from);
    machine.WriteSettings(std::string("ReadFrom = ") + c.read_from + "\n");
    std::vector<bool> used(3, false);
    for (int i = 0; i < 6; ++i) {
      data::Pool::Instance().Clear();  // a new session for each login
      Users users;
      // Replay on the standbys is not waited for; the account shows soon.
      int32_t right = kFailure;
      for (int wait = 0; wait < 100 && right == kFailure; ++wait) {
        right = users.CheckUser(u"alice", u"pw-a");
        if (right == kFailure) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(right, 6);
      for (size_t k = 0; k < 3; ++k) used[k] = used[k] || ComponentSessions(cluster, k) > 0;
    }
    EXPECT_EQ(used, c.used);
    // A write never takes the idle read session, and opens none on a standby.
    Users users;
    EXPECT_EQ(users.AddUser(U16(std::string("w1-") + c.read_from), u"pw", 1), 0) << "a write went to a standby";
    data::Pool::Instance().Clear();
    EXPECT_EQ(users.AddUser(U16(std::string("w2-") + c.read_from), u"pw", 1), 0);
    EXPECT_EQ(ComponentSessions(cluster, 1) + ComponentSessions(cluster, 2), 0);
  }
  data::Pool::Instance().Clear();
}

TEST(ReplicaTest, WithReadFromPrimaryALoginRightAfterAPasswordChangeSeesIt) {
  if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
  PgTestCluster cluster(1);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  AccountMachine machine(cluster.server());
  machine.WriteSettings("ReadFrom = primary\n");
  Users users;
  ASSERT_EQ(users.AddUser(u"frank", u"pw-0", 2), 0);
  const int32_t id = static_cast<int32_t>(
      machine.Query("SELECT xID FROM UcAccount WHERE xName = 'frank'").rows.at(0).at(0).integer());
  for (int i = 1; i <= 10; ++i) {
    const std::u16string password = U16("pw-" + std::to_string(i));
    ASSERT_EQ(users.UpdateUser(id, u"frank", password, 2), 0);
    EXPECT_EQ(users.CheckUser(u"frank", password), 2) << "change " << i;
  }
  data::Pool::Instance().Clear();
}

TEST(ReplicaTest, APooledSessionOnAPrimaryThatWasFencedIsNotUsedForWrites) {
  if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
  PgTestCluster cluster(1);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  AccountMachine machine(cluster.server());
  Users users;
  ASSERT_EQ(users.AddUser(u"before", u"pw-b", 1), 0);  // leaves a session on the primary in the pool
  // standby1 takes over while the old primary still runs, and the old one is
  // fenced: read-only from now on, which it tells a session with the result
  // of its next statement (here a login, which a read-only server serves).
  ASSERT_TRUE(cluster.Promote("standby1"));
  ASSERT_TRUE(cluster.Sql("primary", "ALTER SYSTEM SET default_transaction_read_only = on; SELECT pg_reload_conf()"));
  EXPECT_EQ(users.CheckUser(u"before", u"pw-b"), 1);
  // The next write does not take that session: it goes to the new primary.
  EXPECT_EQ(users.AddUser(u"after", u"pw-a", 1), 0);
  const std::string& uri = machine.data_source();
  auto promoted = engines::OpenPostgres(
      {.data_source = WithUriParam(cluster.HostUri(1), uri.substr(uri.find("options="))),
       .password = cluster.server().password});
  EXPECT_EQ(promoted->Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer(), 2);
  data::Pool::Instance().Clear();
}

// `quenlor doctor --json` on the machine's root, parsed; null when the output
// is not JSON.
nlohmann::json Doctor(const AccountMachine& machine) {
  const std::string command =
      "QUENLOR_ROOT='" + machine.root().path() + "' '" QUENLOR_BINARY_DIR "/quenlor' doctor --json 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  return nlohmann::json::parse(output, nullptr, false);
}

// "status: detail" of the doctor's step of that name, or "(none)".
std::string DoctorStep(const nlohmann::json& doctor, const std::string& name) {
  if (doctor.is_object() && doctor.contains("steps")) {
    for (const auto& step : doctor["steps"]) {
      if (step.value("step", "") == name) return step.value("status", "") + ": " + step.value("detail", "");
    }
  }
  return "(none)";
}

TEST(ReplicaTest, DoctorReportsEachServersRoleAndTheSynchronousSetUp) {
  if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
  PgTestCluster cluster(2);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  AccountMachine machine(cluster.server());
  std::vector<std::string> hosts;
  for (int port : cluster.ports()) hosts.push_back("host 127.0.0.1:" + std::to_string(port));

  nlohmann::json doctor = Doctor(machine);
  EXPECT_EQ(doctor.value("ok", false), true) << doctor.dump(2);
  EXPECT_EQ(DoctorStep(doctor, hosts[0]), "ok: primary, 2 standby(s) streaming");
  EXPECT_THAT(DoctorStep(doctor, hosts[1]), ::testing::StartsWith("ok: standby, replay lag "));
  EXPECT_THAT(DoctorStep(doctor, hosts[2]), ::testing::StartsWith("ok: standby, replay lag "));
  EXPECT_EQ(DoctorStep(doctor, "replication"),
            "ok: synchronous_standby_names = 'FIRST 1 (standby1)', synchronous_commit = on: "
            "each commit waits for a synchronous standby");
  EXPECT_EQ(doctor.dump().find(cluster.server().password), std::string::npos);

  // standby2 stops replaying while logins may read there: once it is more
  // than 5 s behind, the doctor warns.
  machine.WriteSettings("ReadFrom = standby\n");
  ASSERT_TRUE(cluster.Sql("standby2", "SELECT pg_wal_replay_pause()"));
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"late", u"pw-l", 1), 0);
  }
  for (int wait = 0; wait < 30 && DoctorStep(doctor, hosts[2]).rfind("warn", 0) != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    doctor = Doctor(machine);
  }
  EXPECT_THAT(DoctorStep(doctor, hosts[2]), ::testing::StartsWith("warn: standby, replay lag "));
  EXPECT_THAT(DoctorStep(doctor, hosts[2]), ::testing::HasSubstr("ReadFrom lets logins read there"));
  EXPECT_THAT(DoctorStep(doctor, "settings"), ::testing::HasSubstr("logins read from a standby"));
  EXPECT_THAT(DoctorStep(doctor, hosts[1]), ::testing::StartsWith("ok: standby"));
  machine.WriteSettings();

  // No primary: logins from the primary fail as well as writes.
  ASSERT_TRUE(cluster.Kill("primary"));
  doctor = Doctor(machine);
  EXPECT_EQ(doctor.value("ok", true), false) << doctor.dump(2);
  EXPECT_EQ(doctor.value("failed_step", ""), "replication");
  EXPECT_THAT(DoctorStep(doctor, hosts[0]), ::testing::StartsWith("warn: unreachable: "));

  // standby1 promoted: a primary again, whose commits wait for nobody.
  ASSERT_TRUE(cluster.Promote("standby1"));
  doctor = Doctor(machine);
  EXPECT_EQ(doctor.value("ok", false), true) << doctor.dump(2);
  EXPECT_THAT(DoctorStep(doctor, hosts[1]), ::testing::StartsWith("ok: primary, "));
  EXPECT_THAT(DoctorStep(doctor, "replication"), ::testing::StartsWith("warn: "));
  EXPECT_THAT(DoctorStep(doctor, "replication"),
              ::testing::HasSubstr("writes acknowledged just before a failover can be lost"));
}

// ---- the failover run ----------------------------------------------------------

double Seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // one clock for every process
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One operation as a worker saw it.
struct Op {
  char kind;  // 'a' add, 'c' login check
  int32_t result;
  int64_t start_ns, end_ns;
  std::string name;  // the added account
};

// A worker thread: adds accounts of its own and checks them, until the end.
// Thread 0 of each process keeps one Users object; the others make a new one
// for each operation.
void Work(int process, int thread, int64_t end_ns, std::vector<Op>& ops) {
  std::unique_ptr<Users> kept;
  if (thread == 0) kept = std::make_unique<Users>();
  std::vector<std::string> mine;
  for (int n = 0; MonotonicNs() < end_ns; ++n) {
    std::unique_ptr<Users> fresh;
    Users& users = kept ? *kept : *(fresh = std::make_unique<Users>());
    Op op{};
    op.start_ns = MonotonicNs();
    if (n % 2 == 0 || mine.empty()) {
      op.kind = 'a';
      op.name = "p" + std::to_string(process) + "t" + std::to_string(thread) + "n" + std::to_string(n);
      op.result = users.AddUser(U16(op.name), U16("pw-" + op.name), 3);
      if (op.result == 0) mine.push_back(op.name);
    } else {
      op.kind = 'c';
      const std::string& name = mine[static_cast<size_t>(n) % mine.size()];
      op.result = users.CheckUser(U16(name), U16("pw-" + name));
    }
    op.end_ns = MonotonicNs();
    ops.push_back(op);
    if (op.result == kFailure) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A worker process: its threads' operations, one line each, into `path`.
int WorkerProcess(int process, int threads, int64_t end_ns, const std::string& path) {
  std::vector<std::vector<Op>> ops(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(Work, process, t, end_ns, std::ref(ops[static_cast<size_t>(t)]));
  }
  for (std::thread& t : pool) t.join();
  std::ofstream out(path);
  for (const auto& list : ops) {
    for (const Op& op : list) {
      out << op.kind << ' ' << op.result << ' ' << op.start_ns << ' ' << op.end_ns << ' '
          << (op.name.empty() ? "-" : op.name) << '\n';
    }
  }
  return out.good() ? 0 : 1;
}

// "Concurrent" in the name: scripts/sanitize runs it under ThreadSanitizer too.
TEST(FailoverUnderConcurrentLoadTest, AcknowledgedWritesSurviveTheLossOfThePrimary) {
  if (!BackendAvailable(kPostgresBackend)) GTEST_SKIP() << "no PostgreSQL test server";
  const double seconds = std::max(3.0, Seconds("QUENLOR_FAILOVER_SECONDS", 4));
  const int processes = std::clamp(static_cast<int>(Seconds("QUENLOR_FAILOVER_PROCESSES", 2)), 1, 16);
  const int threads = std::clamp(static_cast<int>(Seconds("QUENLOR_FAILOVER_THREADS", 3)), 1, 16);
  PgTestCluster cluster(1);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  AccountMachine machine(cluster.server());
  machine.CloseChecker();
  data::Pool::Instance().Clear();

  const int64_t begin_ns = MonotonicNs();
  const int64_t end_ns = begin_ns + static_cast<int64_t>(seconds * 1e9);
  std::vector<pid_t> children;
  std::vector<std::string> paths;
  for (int p = 0; p < processes; ++p) {
    paths.push_back(machine.root() / ("ops-" + std::to_string(p)));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(WorkerProcess(p, threads, end_ns, paths.back()));
    children.push_back(pid);
  }
  // The primary dies a third of the way in; standby1 is promoted half a
  // second later, as a watchdog would.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
  const bool killed = cluster.Kill("primary");
  const int64_t kill_ns = MonotonicNs();  // every process of the server is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t promote_ns = MonotonicNs();
  const bool promoted = cluster.Promote("standby1");

  // Every worker stops by itself at end_ns; one still running well after is hung.
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
  bool hung = false;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > wait_until) {
        hung = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid;
  }
  ASSERT_TRUE(killed);
  ASSERT_TRUE(promoted);
  ASSERT_FALSE(hung) << "a worker did not stop";

  std::vector<Op> ops;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    Op op{};
    while (in >> op.kind >> op.result >> op.start_ns >> op.end_ns >> op.name) ops.push_back(op);
  }
  // What the new primary holds.
  auto primary = engines::OpenPostgres(
      {.data_source = machine.data_source(), .password = cluster.server().password,
       .target = engines::SessionTarget::kReadWrite});
  std::set<std::string> stored;
  for (const auto& row : primary->Query("SELECT xName FROM UcAccount", {}).rows) {
    stored.insert(platform::Utf16ToUtf8(row.at(0).ToText()));
  }
  EXPECT_EQ(primary->Query("SELECT pg_is_in_recovery()::int", {}).rows.at(0).at(0).integer(), 0);

  int64_t acknowledged = 0, lost = 0, failures = 0, max_op_ns = 0;
  int64_t first_add_ns = -1, first_login_ns = -1;
  std::map<int32_t, int64_t> failure_values;
  for (const Op& op : ops) {
    max_op_ns = std::max(max_op_ns, op.end_ns - op.start_ns);
    if (op.kind == 'a' && op.result == 0) {
      ++acknowledged;
      if (stored.count(op.name) == 0) ++lost;
    }
    const bool ok = op.kind == 'a' ? op.result == 0 : op.result == 3;
    if (!ok) {
      if (op.start_ns >= kill_ns) ++failure_values[op.result];
      ++failures;
      continue;
    }
    if (op.start_ns < kill_ns) continue;
    int64_t& first = op.kind == 'a' ? first_add_ns : first_login_ns;
    if (first < 0 || op.end_ns < first) first = op.end_ns;
  }
  auto ms = [](int64_t ns) { return ns < 0 ? std::string("never") : std::to_string(ns / 1000000) + " ms"; };
  std::printf("[failover] %d processes x %d threads, %.1f s, %zu operations, %lld acknowledged adds\n",
              processes, threads, seconds, ops.size(), static_cast<long long>(acknowledged));
  std::printf("[failover] acknowledged adds lost: %lld\n", static_cast<long long>(lost));
  std::printf("[failover] kill to the promote command: %s; kill to first login: %s; kill to first add: %s\n",
              ms(promote_ns - kill_ns).c_str(), ms(first_login_ns < 0 ? -1 : first_login_ns - kill_ns).c_str(),
              ms(first_add_ns < 0 ? -1 : first_add_ns - kill_ns).c_str());
  for (const auto& [value, count] : failure_values) {
    std::printf("[failover] failure value %d returned %lld times after the kill\n", value,
                static_cast<long long>(count));
  }
  std::printf("[failover] failed operations in all: %lld; longest operation: %s\n",
              static_cast<long long>(failures), ms(max_op_ns).c_str());

  EXPECT_EQ(lost, 0) << "acknowledged adds missing on the new primary";
  EXPECT_GT(first_login_ns, promote_ns) << "logins did not resume after the promotion";
  EXPECT_GT(first_add_ns, promote_ns) << "adds did not resume after the promotion";
  for (const auto& [value, count] : failure_values) EXPECT_EQ(value, kFailure);
  // Two connects and one statement at most (connect timeout per host, the
  // client's statement deadline).
  const int64_t bound_ns = int64_t(2 * 2 * engines::kPostgresConnectTimeoutSeconds +
                                   engines::kPostgresStatementTimeoutSeconds + 5) * 1000000000;
  EXPECT_LT(max_op_ns, bound_ns);
}

}  // namespace
}  // namespace quenlor::testing
