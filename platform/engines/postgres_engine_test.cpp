// Tests of the PostgreSQL engine. Those that need a server use the one that
// scripts/pg-test-server starts (scripts/test does) and skip without it; the
// placeholder rewriting and the unreachable-server cases need none.
#include "platform/engines/postgres_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/engines/postgres_checks.h"
#include "platform/engines/postgres_placeholders.h"
#include "platform/engines/postgres_uri.h"
#include "quenlor/error.hpp"
#include "tests/support/engine_tables.h"
#include "tests/support/error_code.h"
#include "tests/support/pg_impostor.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/temp_root.h"

namespace quenlor::engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using quenlor::testing::kAccountDdl;
using quenlor::testing::kAccounts;
using quenlor::testing::PgImpostor;
using quenlor::testing::PgTestSchema;
using quenlor::testing::PgTestServer;
using quenlor::testing::TempRoot;
using quenlor::testing::WithUriParam;

// A root certificate file that passes the trust rule, in a directory of
// this process's own, made on first use and removed when the process that
// made it exits (not by a forked child). No case that names it gets as far
// as a TLS handshake, so its contents are never read.
std::string g_root_certificate_dir;
pid_t g_root_certificate_owner = 0;
const std::string& TrustedRootCertificate() {
  static const std::string path = [] {
    g_root_certificate_owner = ::getpid();
    g_root_certificate_dir =
        (std::filesystem::temp_directory_path() / ("quenlor-test-ca-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(g_root_certificate_dir);
    ::chmod(g_root_certificate_dir.c_str(), 0755);
    const std::string file = g_root_certificate_dir + "/ca.crt";
    std::ofstream(file) << "not read\n";
    ::chmod(file.c_str(), 0644);
    std::atexit([] {
      if (::getpid() == g_root_certificate_owner) std::filesystem::remove_all(g_root_certificate_dir);
    });
    return file;
  }();
  return path;
}

// A path as a URI parameter value.
std::string UriEncoded(const std::string& path) {
  std::string encoded;
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return encoded;
}

// What a URI needs so that the engine lets the password go to a TCP host.
std::string Verified() {
  return "sslmode=verify-full&sslrootcert=" + UriEncoded(TrustedRootCertificate()) + "&channel_binding=require";
}

constexpr char kInsertSql[] =
    "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)";

// The message of the Error that fn raises; fails the test when none is raised.
std::string ErrorOf(const std::function<void()>& fn) {
  const std::optional<Error> error = quenlor::testing::RaisedError(fn);
  if (!error) {
    ADD_FAILURE() << "no error was raised";
    return {};
  }
  EXPECT_EQ(error->code(), kErrFail);
  return error->what();
}

// A TCP port on 127.0.0.1 that accepts connections into its backlog but never
// answers: a server that is up but silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening on it.
int ClosedPort() {
  SilentListener listener;
  return listener.port();  // closed again when the listener goes
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(PostgresPlaceholders, RewritesOnlyParametersOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* expected;
    size_t count;
  };
  const Case cases[] = {
      {"SELECT * FROM UcAccount WHERE xIsUsed = 1", "SELECT * FROM UcAccount WHERE xIsUsed = 1", 0},
      {"UPDATE t SET a = ?, b = ? WHERE c = ?", "UPDATE t SET a = $1, b = $2 WHERE c = $3", 3},
      {"SELECT '?', ?", "SELECT '?', $1", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
      {"SELECT 'a\\', ?", "SELECT 'a\\', $1", 1},  // a plain literal has no escapes
      {"SELECT \"odd?\"\"name\" FROM t WHERE x = ?", "SELECT \"odd?\"\"name\" FROM t WHERE x = $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* a ? /* nested ? */ still ? */ ?", "SELECT /* a ? /* nested ? */ still ? */ $1", 1},
      {"SELECT $$ ? $$, $q$ it's ? $q$, ?", "SELECT $$ ? $$, $q$ it's ? $q$, $1", 1},
      {"SELECT a$b, ? FROM t", "SELECT a$b, $1 FROM t", 1},
      {"SELECT $1, ?", "SELECT $1, $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
  };
  for (const Case& c : cases) {
    size_t count = 99;
    EXPECT_EQ(TranslatePlaceholders(c.sql, &count), c.expected) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

TEST(PostgresOpen, MalformedDataSourcesAreErrorsWithoutTheirSecrets) {
  struct Case {
    const char* data_source;
    const char* said;
  };
  const Case cases[] = {
      {"host=127.0.0.1 dbname=x password=s3cr3t", "postgresql://"},
      {"postgresql://127.0.0.1/db?nosuchoption=s3cr3t", "nosuchoption"},
      {"postgresql://u:s3cr3t%zz@127.0.0.1/db", "percent"},
      {"postgresql://127.0.0.1/db?password=s3cr3t%zz", "percent"},
  };
  for (const Case& c : cases) {
    const std::string message = ErrorOf([&] { OpenPostgres({c.data_source, "s3cr3t"}); });
    EXPECT_THAT(message, HasSubstr(c.said)) << c.data_source;
    EXPECT_THAT(message, Not(HasSubstr("s3cr3t"))) << c.data_source;
  }
}

TEST(PostgresOpen, ServerDownFailsAtOnceWithoutShowingPasswords) {
  const std::string uri =
      "postgresql://quenlor:uri-secret-7@127.0.0.1:" + std::to_string(ClosedPort()) + "/db?" + Verified();
  const auto start = std::chrono::steady_clock::now();
  const std::string message = ErrorOf([&] { OpenPostgres({uri, "settings-secret-9"}); });
  EXPECT_LT(SecondsSince(start), kPostgresConnectTimeoutSeconds);
  EXPECT_THAT(message, HasSubstr("127.0.0.1"));
  EXPECT_THAT(message, Not(HasSubstr("uri-secret-7")));
  EXPECT_THAT(message, Not(HasSubstr("settings-secret-9")));
}

TEST(PostgresOpen, SilentServerEndsInAnErrorWithinTheConnectTimeout) {
  SilentListener listener;
  const std::string base =
      "postgresql://quenlor@127.0.0.1:" + std::to_string(listener.port()) + "/db?" + Verified();
  struct Case {
    std::string uri;
    double bound;
  };
  // A smaller timeout in the URI applies; a larger one is capped.
  const Case cases[] = {
      {WithUriParam(base, "connect_timeout=2"), kPostgresConnectTimeoutSeconds - 1.0},
      {WithUriParam(base, "connect_timeout=600"), kPostgresConnectTimeoutSeconds + 5.0},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    ErrorOf([&] { OpenPostgres({c.uri, "pw"}); });
    EXPECT_LT(SecondsSince(start), c.bound) << c.uri;
  }
}

TEST(PostgresUri, APasswordInTheUriIsFoundWhereverItIsWritten) {
  struct Case {
    const char* uri;
    bool holds;
  };
  const Case cases[] = {
      {"postgresql://quenlor@127.0.0.1:5432/db", false},
      {"postgresql://quenlor:s3cr3t@127.0.0.1/db", true},
      {"postgresql://quenlor:s%33cr3t@127.0.0.1/db", true},
      {"postgres://127.0.0.1/db?sslmode=require&password=s3cr3t", true},
      {"postgresql://127.0.0.1/db?pass%77ord=s3cr3t", true},
      {"postgresql://quenlor:@127.0.0.1/db", false},  // an empty one is none
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/db?options=-csearch_path%3Dx", false},
      {"postgresql://u:s3cr3t@127.0.0.1/db?bad%zz", true},  // libpq cannot read it
  };
  for (const Case& c : cases) EXPECT_EQ(ServerUriHoldsPassword(c.uri), c.holds) << c.uri;
}

// Both spellings of a password are secrets (messages may repeat either);
// masking replaces the written one and keeps every other byte.
TEST(PostgresUri, PasswordsAreMaskedAsWrittenAndKnownDecoded) {
  struct Case {
    const char* uri;
    std::vector<std::string> secrets;
    const char* masked;
  };
  const Case cases[] = {
      {"postgresql://u:s%33cr%2at@h/db", {"s%33cr%2at", "s3cr*t"}, "postgresql://u:***@h/db"},
      {"postgresql://h/db?password=a%2", {"a%2"}, "postgresql://h/db?password=***"},
      {"postgresql://h/db?password=%zz%4", {"%zz%4"}, "postgresql://h/db?password=***"},
      {"postgresql://u:p@h/db?x=1&pass%77ord=q%25", {"p", "q%25", "q%"},
       "postgresql://u:***@h/db?x=1&pass%77ord=***"},
      {"postgresql://u@h/db?password=", {}, "postgresql://u@h/db?password="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerUriSecrets(c.uri), c.secrets) << c.uri;
    EXPECT_EQ(MaskServerUri(c.uri, "***"), c.masked) << c.uri;
  }
}

TEST(PostgresCheck, ServerFaultsWithoutAServerAreToldApart) {
  SilentListener listener;
  struct Case {
    std::string uri;
    ServerCheckOutcome outcome;
  };
  const Case cases[] = {
      {"postgresql://quenlor@127.0.0.1:" + std::to_string(ClosedPort()) + "/db?" + Verified(),
       ServerCheckOutcome::kUnreachable},
      {"postgresql://quenlor@127.0.0.1:" + std::to_string(listener.port()) + "/db?connect_timeout=1&" + Verified(),
       ServerCheckOutcome::kTimedOut},
      {"postgresql://quenlor@%2Fnonexistent-quenlor-dir/db?requirepeer=postgres", ServerCheckOutcome::kUnreachable},
      {"postgresql://quenlor@%2Fnonexistent-quenlor-dir/db", ServerCheckOutcome::kUnverifiedServer},
      {"postgresql://quenlor@127.0.0.1:" + std::to_string(ClosedPort()) + "/db?sslmode=require",
       ServerCheckOutcome::kUnverifiedServer},
  };
  for (const Case& c : cases) {
    const ServerCheck check = CheckPostgresServer({c.uri, "settings-secret-9"}, kAccounts);
    EXPECT_EQ(check.outcome, c.outcome) << c.uri << ": " << check.detail;
    EXPECT_THAT(check.detail, Not(HasSubstr("settings-secret-9")));
  }
}

// ---- what the environment may do ---------------------------------------------

// The environment PinEnvironment sees in the table test below.
std::map<std::string, std::string> g_environment;
const char* FakeEnvironment(const char* name) {
  const auto found = g_environment.find(name);
  return found == g_environment.end() ? nullptr : found->second.c_str();
}

TEST(PostgresEnvironment, EveryVariableIsPinnedOrRefused) {
  const std::string uri = "postgresql://quenlor@%2Fsrv%2Fsock/accounts?requirepeer=postgres";
  struct Case {
    const char* name;
    std::string uri;
    std::map<std::string, std::string> environment;
    bool strict;
    const char* refused;  // the variable the message names; null: connects
  };
  const Case cases[] = {
      {"nothing set", uri, {}, true, nullptr},
      {"session options", uri, {{"PGOPTIONS", "-csearch_path=x"}}, false, "PGOPTIONS"},
      {"a service", uri, {{"PGSERVICE", "evil"}}, false, "PGSERVICE"},
      {"another address", uri, {{"PGHOSTADDR", "127.0.0.1"}}, false, "PGHOSTADDR"},
      {"another root certificate", uri, {{"PGSSLROOTCERT", "/tmp/ca"}}, false, "PGSSLROOTCERT"},
      {"service file, URI names a service", uri + "&service=s", {{"PGSERVICEFILE", "/tmp/s"}}, false,
       "PGSERVICEFILE"},
      {"service directory, URI names a service", uri + "&service=s", {{"PGSYSCONFDIR", "/tmp"}}, false,
       "PGSYSCONFDIR"},
      {"service file, no service named", uri, {{"PGSERVICEFILE", "/tmp/s"}}, true, nullptr},
      // Credentials and presentation: the administrator's own may keep
      // working; a privileged process refuses them.
      {"password file, ordinary", uri, {{"PGPASSFILE", "/tmp/p"}}, false, nullptr},
      {"password file, strict", uri, {{"PGPASSFILE", "/tmp/p"}}, true, "PGPASSFILE"},
      {"client certificate, strict", uri, {{"PGSSLCERT", "/tmp/c"}}, true, "PGSSLCERT"},
      {"time zone, ordinary", uri, {{"PGTZ", "UTC"}}, false, nullptr},
      {"time zone, strict", uri, {{"PGTZ", "UTC"}}, true, "PGTZ"},
      {"message catalogue, strict", uri, {{"PGLOCALEDIR", "/tmp"}}, true, "PGLOCALEDIR"},
      // Set in the URI, or pinned: the variable is never read.
      {"options in the URI", uri + "&options=-cwork_mem%3D4MB", {{"PGOPTIONS", "-csearch_path=x"}}, true, nullptr},
      {"pinned", uri,
       {{"PGSSLMODE", "disable"}, {"PGPORT", "1"}, {"PGUSER", "mallory"}, {"PGDATABASE", "other"},
        {"PGTARGETSESSIONATTRS", "read-only"}, {"PGGSSENCMODE", "require"}, {"PGCHANNELBINDING", "disable"},
        {"PGCONNECT_TIMEOUT", "1"}, {"PGAPPNAME", "x"}, {"PGCLIENTENCODING", "LATIN1"}, {"PGKRBSRVNAME", "x"}},
       true, nullptr},
      {"an empty variable counts as unset", uri, {{"PGOPTIONS", ""}}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_environment = c.environment;
    const std::optional<EnvironmentPins> pins = PinEnvironment(c.uri, true, c.strict, &FakeEnvironment);
    ASSERT_TRUE(pins.has_value());
    if (c.refused == nullptr) {
      EXPECT_EQ(pins->problem, "");
    } else {
      EXPECT_THAT(pins->problem, HasSubstr(std::string("environment variable ") + c.refused + " "));
    }
  }
  g_environment.clear();
  // What is pinned: libpq's own defaults, and the URI's user as the database.
  const auto pins = PinEnvironment("postgresql://quenlor@%2Fsrv%2Fsock?requirepeer=postgres", false, false,
                                   &FakeEnvironment);
  ASSERT_TRUE(pins.has_value());
  const std::map<std::string, std::string> pinned(pins->keywords.begin(), pins->keywords.end());
  EXPECT_EQ(pinned.at("dbname"), "quenlor");
  EXPECT_EQ(pinned.at("port"), "5432");
  EXPECT_EQ(pinned.at("sslmode"), "prefer");
  EXPECT_EQ(pinned.count("user"), 0u);  // the URI's own
  EXPECT_EQ(pinned.count("host"), 0u);  // the engine's own
}

TEST(PostgresEnvironment, TheSchemaTheUriNames) {
  const struct {
    const char* uri;
    bool sets;
  } cases[] = {
      {"postgresql://h/db", false},
      {"postgresql://h/db?options=-cwork_mem%3D4MB", false},
      {"postgresql://h/db?options=-csearch_path%3Dacc", true},
      {"postgresql://h/db?options=-c%20search_path%3Dacc", true},
      {"postgresql://h/db?options=--search-path%3Dacc", true},
      {"postgresql://h/db?options=-c%20Search_Path%3Dacc", true},
      {"postgresql://h/db?options=-capplication_name%3Dsearch_path", false},
      {"postgresql://h/db?options=-capplication_name%3Da\\%20-csearch_path%3Dx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UriSetsSearchPath(c.uri), c.sets) << c.uri;
}

// ---- who may receive the password --------------------------------------------

TEST(PostgresTransport, OnlyAServerThatProvesItselfMayGetThePassword) {
  TempRoot dirs;  // socket directories of known owners and modes
  std::filesystem::create_directories(dirs / "private");
  std::filesystem::create_directories(dirs / "shared");
  ::chmod((dirs / "private").c_str(), 0755);
  ::chmod((dirs / "shared").c_str(), 01777);
  auto socket_in = [&](const std::string& dir) { return "postgresql://" + UriEncoded(dirs / dir) + "/db"; };
  // Root certificates: trusted (0644 in a 0755 directory), writable by the
  // group, in a directory others may write, missing, not a file.
  dirs.Write("ca/good.crt", "x", 0644);
  dirs.Write("ca/group-writable.crt", "x", 0664);
  dirs.Write("shared/ca.crt", "x", 0644);
  ::chmod((dirs / "ca").c_str(), 0755);
  auto with_ca = [&](const std::string& file, const char* mode = "verify-full") {
    return std::string("sslmode=") + mode + "&sslrootcert=" + UriEncoded(dirs / file) + "&channel_binding=require";
  };
  struct Case {
    std::string uri;
    bool accepted;
  };
  const std::string verified = with_ca("ca/good.crt");
  const Case cases[] = {
      {"postgresql://127.0.0.1/db", false},
      {"postgresql://127.0.0.1/db?sslmode=require", false},
      {"postgresql://127.0.0.1/db?sslmode=verify-full", false},
      {"postgresql://127.0.0.1/db?channel_binding=require", false},
      {"postgresql://127.0.0.1/db?" + with_ca("ca/good.crt", "verify-ca"), true},
      // The root certificate: named in the URI, and a file nobody else may change.
      {"postgresql://127.0.0.1/db?sslmode=verify-full&channel_binding=require", false},
      {"postgresql://127.0.0.1/db?sslmode=verify-ca&channel_binding=require", false},
      {"postgresql://127.0.0.1/db?" + with_ca("ca/group-writable.crt"), false},
      {"postgresql://127.0.0.1/db?" + with_ca("shared/ca.crt"), false},
      {"postgresql://127.0.0.1/db?" + with_ca("ca/missing.crt"), false},
      {"postgresql://127.0.0.1/db?" + with_ca("ca"), false},
      {"postgresql://db.example/db?" + verified, true},
      {"postgresql://[::1]:5432/db?" + verified, true},
      // requirepeer says nothing about a TCP peer.
      {"postgresql://127.0.0.1/db?requirepeer=postgres", false},
      // Every host of a list, and any hostaddr, is a TCP peer.
      {"postgresql://a.example,b.example/db?" + verified, true},
      {"postgresql:///db?host=%2Ftmp,b.example&" + verified, false},
      {"postgresql:///db?host=%2Ftmp,b.example&sslmode=require", false},
      {"postgresql:///db?host=" + (dirs / "private") + "&hostaddr=127.0.0.1", false},
      {"postgresql:///db?host=" + (dirs / "private") + "&hostaddr=127.0.0.1&" + verified, true},
      // A socket: requirepeer, or a directory only root or this user may write.
      {socket_in("private"), true},
      {socket_in("missing"), false},
      {socket_in("missing") + "?requirepeer=postgres", true},
      {socket_in("shared"), false},
      {socket_in("shared") + "?requirepeer=postgres", true},
      {"postgresql:///db?host=%40abstract", false},
      {"postgresql:///db?host=%40abstract&requirepeer=postgres", true},
  };
  for (const Case& c : cases) {
    const std::string problem = ServerTransportProblem(c.uri);
    EXPECT_EQ(problem.empty(), c.accepted) << c.uri << ": " << problem;
  }
}

// An impostor that binds a port before the server (or instead of it) and asks
// for a clear-text password gets none: the engine refuses every URI that
// does not make the server prove itself, before it connects, and with a URI
// that does, the impostor cannot. Allowing unverified servers in the
// settings shows that the impostor would otherwise get it.
TEST(PostgresTransport, AnImpostorNeverGetsThePassword) {
  PgImpostor impostor;
  ASSERT_NE(impostor.port(), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(impostor.uid(), PgImpostor::kNobody);
  }
  TempRoot root;  // no settings: the engine allows no unverified server unless told
  struct Case {
    std::string params;
    bool connects;
  };
  const Case cases[] = {
      {"", false},
      {"sslmode=disable", false},
      {"sslmode=prefer", false},
      {"sslmode=require", false},
      {"sslmode=require&channel_binding=require", false},
      {"sslmode=verify-full&channel_binding=prefer", false},
      // Reaches the impostor, which cannot speak TLS: no password.
      {Verified(), true},
  };
  for (const Case& c : cases) {
    const int connections = impostor.Connections();
    ErrorOf([&] { OpenPostgres({impostor.Uri(c.params), "impostor-bait-pw"}); });
    ::usleep(50000);
    EXPECT_EQ(impostor.Connections() - connections, c.connects ? 1 : 0) << c.params;
    EXPECT_EQ(impostor.Passwords(), 0) << c.params;
  }

  // AllowUnverifiedServer = yes, as the data layer resolves it.
  ErrorOf([&] {
    OpenPostgres({.data_source = impostor.Uri(""),
                  .password = "impostor-bait-pw",
                  .allow_unverified_server = true});
  });
  ::usleep(50000);
  EXPECT_EQ(impostor.Passwords(), 1) << "the impostor cannot tell when it gets a password";
}

// ---- with the test server ----------------------------------------------------

class PostgresEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PgTestServer::FromEnvironment();
    if (!server_) GTEST_SKIP() << "QUENLOR_TEST_PG_URI is not set (scripts/test starts a server)";
    schema_.emplace(*server_);
  }

  std::unique_ptr<Connection> Open() { return OpenPostgres(schema_->Params()); }
  std::unique_ptr<Connection> OpenWithTable() {
    CreatePostgresTables(schema_->Params(), kAccountDdl.postgres);
    return Open();
  }
  static void AddAccount(Connection& conn, const std::u16string& name, const std::u16string& password) {
    conn.Execute(kInsertSql, {Value::Text(name), Value::Text(password), Value::Text(u"5"),
                              Value::Text(u"普通用户"), Value::Text(u"1")});
  }

  std::optional<PgTestServer> server_;
  std::optional<PgTestSchema> schema_;
};

TEST_F(PostgresEngineTest, PasswordDecidesTheLoginAndIsNeverShown) {
  const std::string& good = server_->password;
  const std::string wrong_in_uri = "postgresql://quenlor:uri-wrong-3@" +
                                   server_->uri.substr(server_->uri.find('@') + 1);
  struct Case {
    std::string uri;
    std::string password;
    bool opens;
  };
  const Case cases[] = {
      {server_->uri, good, true},
      {server_->socket_uri, good, true},
      {wrong_in_uri, good, true},  // the settings password wins over the URI's
      {server_->uri, good + "x", false},
      {server_->socket_uri, "not-the-password", false},
      {server_->uri, "", false},
  };
  for (const Case& c : cases) {
    if (c.uri.empty()) continue;
    if (c.opens) {
      auto conn = OpenPostgres({c.uri, c.password});
      EXPECT_EQ(conn->Query("SELECT current_user", {}).rows.at(0).at(0), Value::Text(u"quenlor"));
      EXPECT_TRUE(conn->StillCurrent());
    } else {
      const std::string message = ErrorOf([&] { OpenPostgres({c.uri, c.password}); });
      EXPECT_THAT(message, Not(HasSubstr(good))) << c.uri;
      if (!c.password.empty()) {
        EXPECT_THAT(message, Not(HasSubstr(c.password))) << c.uri;
      }
    }
  }
}

TEST_F(PostgresEngineTest, ServerCheckLooksForTheTableItIsGiven) {
  EXPECT_EQ(CheckPostgresServer(schema_->Params(), kAccounts).outcome, ServerCheckOutcome::kTableMissing);
  CreatePostgresTables(schema_->Params(), kAccountDdl.postgres);
  struct Case {
    TableShape table;
    ServerCheckOutcome outcome;
    std::vector<std::string> missing;  // folded, as the server names them
  };
  const Case cases[] = {
      {kAccounts, ServerCheckOutcome::kReady, {}},
      {{"ucaccount", {"XID", "xname"}}, ServerCheckOutcome::kReady, {}},
      {{"UcAccount", {"xID", "xExtra", "XOTHER"}}, ServerCheckOutcome::kColumnsMissing, {"xextra", "xother"}},
      {{"UcAccounts", {"xID"}}, ServerCheckOutcome::kTableMissing, {}},
  };
  for (const Case& c : cases) {
    const ServerCheck check = CheckPostgresServer(schema_->Params(), c.table);
    EXPECT_EQ(check.outcome, c.outcome) << c.table.name << ": " << check.detail;
    EXPECT_EQ(check.missing_columns, c.missing) << c.table.name;
    EXPECT_EQ(check.user, "quenlor") << c.table.name;
  }
  // Where the table lies and who owns it, for doctor's owner warning.
  const ServerCheck ready = CheckPostgresServer(schema_->Params(), kAccounts);
  EXPECT_EQ(ready.table_schema, schema_->name());
  EXPECT_EQ(ready.table_owner, "quenlor");
  EXPECT_EQ(ready.database_owner, "quenlor");
}

// The schema a session's unqualified names reach: the one the URI names,
// else public, whatever the environment says; a variable that could change
// what is read refuses the connection, naming it.
TEST_F(PostgresEngineTest, TheSessionReadsTheSchemaTheUriNamesElsePublic) {
  auto search_path = [&](const std::string& uri) {
    const ResultData rows = OpenPostgres(server_->Params(uri))->Query("SHOW search_path", {});
    return rows.rows.at(0).at(0).ToText();
  };
  EXPECT_EQ(search_path(server_->uri), u"public");
  EXPECT_EQ(search_path(schema_->Uri()), std::u16string(schema_->name().begin(), schema_->name().end()));
  for (const char* variable : {"PGOPTIONS", "PGSERVICE", "PGHOSTADDR"}) {
    ::setenv(variable, variable == std::string("PGHOSTADDR") ? "127.0.0.1" : "-csearch_path=x", 1);
    const std::string message = ErrorOf([&] { OpenPostgres(server_->Params(server_->uri)); });
    ::unsetenv(variable);
    EXPECT_THAT(message, HasSubstr(std::string("environment variable ") + variable + " "));
    EXPECT_THAT(message, Not(HasSubstr(server_->password)));
  }
  // An administrator's own time zone is harmless in an ordinary process.
  ::setenv("PGTZ", "UTC", 1);
  EXPECT_EQ(search_path(server_->uri), u"public");
  ::unsetenv("PGTZ");
}

TEST_F(PostgresEngineTest, CreateTablesRunsTheGivenStatementsInOneTransaction) {
  struct Case {
    const char* what;
    std::vector<std::string> ddl;
    bool made;
  };
  const Case cases[] = {
      {"a table and its index", {"CREATE TABLE T (a integer)", "CREATE INDEX T_a ON T (a)"}, true},
      {"a statement that fails after one that worked",
       {"CREATE TABLE T (a integer)", "CREATE INDEX T_b ON T (b)"},
       false},
      {"two statements in one", {"CREATE TABLE T (a integer); CREATE INDEX T_a ON T (a)"}, false},
  };
  auto conn = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->Execute("DROP TABLE IF EXISTS T", {});
    const std::optional<Error> error =
        quenlor::testing::RaisedError([&] { CreatePostgresTables(schema_->Params(), c.ddl); });
    EXPECT_EQ(!error, c.made) << (error ? error->what() : "");
    ResultData tables = conn->Query(
        "SELECT relname::text FROM pg_class WHERE relnamespace = current_schema()::regnamespace ORDER BY relname",
        {});
    std::vector<Value> names;
    for (const auto& row : tables.rows) names.push_back(row.at(0));
    const std::vector<Value> made = {Value::Text(u"t"), Value::Text(u"t_a")};
    EXPECT_EQ(names, c.made ? made : std::vector<Value>{});
  }
}

TEST_F(PostgresEngineTest, MissingTableAndBadStatementsAreErrors) {
  auto conn = Open();
  EXPECT_THAT(ErrorOf([&] { conn->Query("SELECT * FROM UcAccount WHERE xIsUsed = 1", {}); }),
              HasSubstr("ucaccount"));
  // The connection stays usable after a failed statement.
  EXPECT_EQ(conn->Query("SELECT 1", {}).rows.at(0).at(0), Value::Integer(1));
  EXPECT_THAT(ErrorOf([&] { conn->Query("SELECT ?, ?", {Value::Integer(1)}); }),
              HasSubstr("parameters"));
  CreatePostgresTables(schema_->Params(), kAccountDdl.postgres);
  EXPECT_THAT(ErrorOf([&] {
                conn->Execute(kInsertSql, {Value::Text(u"a"), Value::Text(u"p"), Value::Text(u"abc"),
                                           Value::Text(u"x"), Value::Text(u"1")});
              }),
              HasSubstr("integer"));
  EXPECT_TRUE(conn->StillCurrent());
}

TEST_F(PostgresEngineTest, AccountRowsRoundTripWithServerColumnNames) {
  auto conn = OpenWithTable();
  AddAccount(*conn, u"张三's 👤", u"pässwörd");
  conn->Execute(kInsertSql, {Value::Text(u"nobody"), Value(), Value::Text(u"-999"), Value::Text(u""),
                             Value::Text(u"0")});
  ResultData data = conn->Query("SELECT * FROM UcAccount ORDER BY xID", {});
  EXPECT_EQ(data.columns,
            (std::vector<std::u16string>{u"xid", u"xname", u"xstr1", u"xright", u"xright1", u"xisused"}));
  ASSERT_EQ(data.rows.size(), 2u);
  EXPECT_EQ(data.rows[0], (std::vector<Value>{Value::Integer(1), Value::Text(u"张三's 👤"),
                                              Value::Text(u"pässwörd"), Value::Integer(5),
                                              Value::Text(u"普通用户"), Value::Integer(1)}));
  EXPECT_EQ(data.rows[1], (std::vector<Value>{Value::Integer(2), Value::Text(u"nobody"), Value(),
                                              Value::Integer(-999), Value::Text(u""), Value::Integer(0)}));
  EXPECT_EQ(conn->Query("SELECT * FROM UcAccount WHERE xIsUsed = 1", {}).rows.size(), 1u);
  EXPECT_EQ(conn->Execute("UPDATE UcAccount SET xRight = ? WHERE xID = ?",
                          {Value::Text(u"7"), Value::Integer(2)}),
            1);
  EXPECT_EQ(conn->Execute("DELETE FROM UcAccount WHERE xID = 42", {}), 0);
}

TEST_F(PostgresEngineTest, ValuesMapByServerType) {
  auto conn = Open();
  const std::vector<uint8_t> bytes{0, 1, 0xFF, '\\', 'x'};
  ResultData data = conn->Query(
      "SELECT ?, ?, ?, ?, ?::text, ?, 2.5::numeric, 1.5::real, 7::smallint, true, ? AS \"MixedCase\"",
      {Value::Integer(-9007199254740993), Value::Real(0.1), Value::Blob(bytes),
       Value::Text(u"中文 \U0001F600"), Value::Text(u"?"), Value(), Value::Text(u"x")});
  EXPECT_EQ(data.columns.back(), u"MixedCase");
  EXPECT_EQ(data.rows.at(0),
            (std::vector<Value>{Value::Integer(-9007199254740993), Value::Real(0.1), Value::Blob(bytes),
                                Value::Text(u"中文 \U0001F600"), Value::Text(u"?"), Value(),
                                Value::Real(2.5), Value::Real(1.5), Value::Integer(7),
                                Value::Integer(1), Value::Text(u"x")}));
}

TEST_F(PostgresEngineTest, TextsTheServerCannotHoldAreRefusedNotCut) {
  auto conn = OpenWithTable();
  const std::u16string with_nul(u"adm\0in", 6);
  const std::u16string lone_surrogate(1, u'\xD800');
  for (const std::u16string& name : {with_nul, lone_surrogate}) {
    ErrorOf([&] { AddAccount(*conn, name, u"pw"); });
    ErrorOf([&] { AddAccount(*conn, u"admin", name); });
  }
  EXPECT_TRUE(conn->Query("SELECT * FROM UcAccount", {}).rows.empty());
  EXPECT_TRUE(conn->StillCurrent());
}

TEST_F(PostgresEngineTest, QuestionMarksInLiteralsAreNotParameters) {
  auto conn = OpenWithTable();
  AddAccount(*conn, u"who's ?", u"?");
  ResultData data = conn->Query(
      "SELECT xName, '?' AS q, 'it''s ?' AS r FROM UcAccount WHERE xName = ? AND xStr1 = ?",
      {Value::Text(u"who's ?"), Value::Text(u"?")});
  ASSERT_EQ(data.rows.size(), 1u);
  EXPECT_EQ(data.rows[0], (std::vector<Value>{Value::Text(u"who's ?"), Value::Text(u"?"),
                                              Value::Text(u"it's ?")}));
}

TEST_F(PostgresEngineTest, OneStatementPerCallAndABoundedStatementCache) {
  auto conn = Open();
  EXPECT_THAT(ErrorOf([&] { conn->Execute("SELECT 1; SELECT 2", {}); }), HasSubstr("multiple"));
  for (int i = 0; i < 150; ++i) {
    const std::string sql = "SELECT ? + " + std::to_string(i);
    ASSERT_EQ(conn->Query(sql, {Value::Integer(1)}).rows.at(0).at(0), Value::Integer(i + 1));
    conn->Execute("SELECT " + std::to_string(i), {});
  }
  const Value kept = conn->Query("SELECT count(*) FROM pg_prepared_statements", {}).rows.at(0).at(0);
  EXPECT_LE(kept.integer(), 64);
  EXPECT_EQ(conn->Query("SELECT ? + 0", {Value::Integer(41)}).rows.at(0).at(0), Value::Integer(41));
}

TEST_F(PostgresEngineTest, IdentifiersAreNeverReused) {
  auto conn = OpenWithTable();
  for (const char16_t* name : {u"a", u"b", u"c"}) AddAccount(*conn, name, u"pw");
  conn->Execute("DELETE FROM UcAccount WHERE xID = 3", {});
  AddAccount(*conn, u"d", u"pw");
  ResultData data = conn->Query("SELECT xID FROM UcAccount WHERE xName = ?", {Value::Text(u"d")});
  EXPECT_EQ(data.rows.at(0).at(0), Value::Integer(4));
  // The table assigns identifiers; an insert cannot choose one.
  ErrorOf([&] { conn->Execute("INSERT INTO UcAccount (xID, xName) VALUES (?, ?)",
                              {Value::Integer(3), Value::Text(u"e")}); });
  // Creating the table again keeps it and its rows.
  CreatePostgresTables(schema_->Params(), kAccountDdl.postgres);
  EXPECT_EQ(conn->Query("SELECT * FROM UcAccount", {}).rows.size(), 3u);
  EXPECT_EQ(conn->Query("SELECT indexdef FROM pg_indexes WHERE schemaname = ? AND indexname = ?",
                        {Value::Text(std::u16string(schema_->name().begin(), schema_->name().end())),
                         Value::Text(u"ucaccount_xname")})
                .rows.size(),
            1u);
}

TEST_F(PostgresEngineTest, NameLookupIsExactWhateverTheDatabaseCollation) {
  auto conn = OpenWithTable();
  const std::u16string names[] = {u"Admin", u"admin", u"ADMIN", u"admin ", u"Åsa", u"A\u030Asa",
                                  u"straße", u"strasse", u"Admin"};
  for (const std::u16string& name : names) AddAccount(*conn, name, u"pw");
  for (const std::u16string& wanted : names) {
    ResultData data = conn->Query("SELECT xID, xName FROM UcAccount WHERE xName = ? ORDER BY xID",
                                  {Value::Text(wanted)});
    std::vector<Value> expected_ids;
    for (size_t i = 0; i < std::size(names); ++i) {
      if (names[i] == wanted) expected_ids.push_back(Value::Integer(static_cast<int64_t>(i) + 1));
    }
    std::vector<Value> ids;
    for (const auto& row : data.rows) {
      ids.push_back(row[0]);
      EXPECT_EQ(row[1], Value::Text(wanted));
    }
    EXPECT_EQ(ids, expected_ids);
  }
  EXPECT_EQ(conn->Query("SELECT collation_name FROM information_schema.columns "
                        "WHERE table_schema = current_schema() AND table_name = 'ucaccount' "
                        "AND column_name = 'xname'",
                        {})
                .rows.at(0)
                .at(0),
            Value::Text(u"C"));
}

TEST_F(PostgresEngineTest, VerifiedTlsWithChannelBinding) {
  if (server_->ca_file.empty()) GTEST_SKIP() << "the test server runs without TLS";
  const std::string port_and_db = server_->uri.substr(server_->uri.rfind(':'));
  const std::string verify = "sslmode=verify-full&channel_binding=require&sslrootcert=" + server_->ca_file;
  struct Case {
    std::string uri;
    const char* fails_with;  // null: opens
  };
  const Case cases[] = {
      {server_->uri, nullptr},
      {WithUriParam("postgresql://quenlor@localhost" + port_and_db, verify), nullptr},
      // The certificate does not name this host.
      {WithUriParam(WithUriParam("postgresql://quenlor@unnamed.invalid" + port_and_db, verify),
                    "hostaddr=127.0.0.1"),
       "certificate"},
      // TLS that proves nothing is refused before anything is sent.
      {WithUriParam(server_->uri, "sslmode=require"), "proving who it is"},
      {WithUriParam(server_->uri, "channel_binding=prefer"), "proving who it is"},
  };
  for (const Case& c : cases) {
    if (c.fails_with == nullptr) {
      auto conn = OpenPostgres(server_->Params(c.uri));
      EXPECT_EQ(conn->Query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}).rows.at(0).at(0),
                Value::Integer(1))
          << c.uri;
    } else {
      EXPECT_THAT(ErrorOf([&] { OpenPostgres(server_->Params(c.uri)); }), HasSubstr(c.fails_with)) << c.uri;
    }
  }
}

TEST_F(PostgresEngineTest, TransactionsCommitAndRollBack) {
  auto conn = OpenWithTable();
  conn->Begin();
  AddAccount(*conn, u"gone", u"pw");
  EXPECT_FALSE(conn->StillCurrent());  // a pool must not hand out an open transaction
  conn->Rollback();
  EXPECT_TRUE(conn->StillCurrent());
  conn->Begin();
  AddAccount(*conn, u"kept", u"pw");
  conn->Commit();
  conn->Begin();
  ErrorOf([&] { conn->Query("SELECT nonsense FROM UcAccount", {}); });
  ErrorOf([&] { conn->Commit(); });  // a failed transaction does not report success
  ResultData data = conn->Query("SELECT xName FROM UcAccount", {});
  ASSERT_EQ(data.rows.size(), 1u);
  EXPECT_EQ(data.rows[0][0], Value::Text(u"kept"));
}

TEST_F(PostgresEngineTest, EndedSessionIsNoLongerCurrent) {
  auto conn = Open();
  const Value pid = conn->Query("SELECT pg_backend_pid()", {}).rows.at(0).at(0);
  auto other = Open();
  other->Query("SELECT pg_terminate_backend(?::int)", {pid});
  // The server closes the session a moment after it is told to.
  bool current = true;
  for (int i = 0; i < 100 && current; ++i) {
    current = conn->StillCurrent();
    if (current) ::usleep(20000);
  }
  EXPECT_FALSE(current);
  ErrorOf([&] { conn->Query("SELECT 1", {}); });
}

TEST_F(PostgresEngineTest, ForkedChildNeitherUsesNorClosesTheParentsSession) {
  auto conn = Open();
  const Value pid = conn->Query("SELECT pg_backend_pid()", {}).rows.at(0).at(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = conn->StillCurrent() ? 1 : 0;
    try {
      conn->Query("SELECT 1", {});
      code |= 2;
    } catch (const Error&) {
    }
    conn.reset();  // must not end the parent's session
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(conn->StillCurrent());
  EXPECT_EQ(conn->Query("SELECT pg_backend_pid()", {}).rows.at(0).at(0), pid);
}

}  // namespace
}  // namespace quenlor::engines
