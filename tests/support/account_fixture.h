// Test support: a ready machine root whose located account database holds an
// empty UcAccount table, behind a small interface that does not care which
// engine is underneath.
//
// AccountMachine(backend) builds the root by hand (settings with the database
// password, the locator file, the registry value naming the data source) and
// creates the database through engines::CreateDatabase. A Users object
// created afterwards locates it. The checking side (Sql, InsertRaw, Rows)
// uses a connection of its own, never the pool under test.
//
// Backends are named: "sqlcipher" is always there; "postgresql" uses the
// test server that scripts/pg-test-server starts (tests/support/
// pg_test_server.h), with a schema of its own per machine named through the
// URI's search path, and the server password in the settings. Both are always
// listed, so that the test names do not depend on the environment; without a
// server the PostgreSQL machine records a skip (BackendAvailable tells a test
// that builds its machine in its body to skip first). Not thread-safe; one
// machine per test.
#ifndef QUENLOR_TESTS_SUPPORT_ACCOUNT_FIXTURE_H_
#define QUENLOR_TESTS_SUPPORT_ACCOUNT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/registry/registry.h"
#include "quenlor/users.hpp"
#include "tests/support/machine_root_builder.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/temp_root.h"

namespace quenlor::testing {

inline constexpr char kSqlCipherBackend[] = "sqlcipher";
inline constexpr char kPostgresBackend[] = "postgresql";

// The backends the account tests are written for.
inline std::vector<std::string> AccountBackends() { return {kSqlCipherBackend, kPostgresBackend}; }

// False when the backend needs a test server that this run does not have.
inline bool BackendAvailable(const std::string& backend) {
  return backend != kPostgresBackend || PgTestServer::FromEnvironment().has_value();
}

class AccountMachine : public MachineRootBuilder {
 public:
  explicit AccountMachine(std::string backend = kSqlCipherBackend, std::string password = "Tq7-kB2xz")
      : backend_(std::move(backend)), password_(std::move(password)) {
    if (backend_ == kPostgresBackend) {
      server_ = PgTestServer::FromEnvironment();
      if (!server_) {
        RecordSkip();
        return;
      }
      // The server's role has its own password; the settings hold it.
      password_ = server_->password;
      schema_ = std::make_unique<PgTestSchema>(*server_);
    }
    Build();
  }
  // A PostgreSQL machine on a server the test started itself (a primary with
  // standbys) instead of the run's test server.
  explicit AccountMachine(const PgTestServer& server)
      : backend_(kPostgresBackend), password_(server.password), server_(server) {
    schema_ = std::make_unique<PgTestSchema>(*server_);
    Build();
  }

  const std::string& backend() const { return backend_; }
  const std::string& password() const { return password_; }
  // A file path (embedded engine) or a server URI.
  const std::string& data_source() const { return data_source_; }
  bool embedded() const { return backend_ == kSqlCipherBackend; }

  // `extra`: more settings lines.
  void WriteSettings(const std::string& extra = "") const {
    Settings("DatabasePassword = " + password_ + "\nCodePage = UTF-8\n" + extra, 0600);
  }
  // Points the registry value at another data source.
  void RegisterDataSource(const std::string& data_source) const {
    SetString(platform::Utf8ToUtf16(kSubKey), platform::Utf8ToUtf16(kValueName), platform::Utf8ToUtf16(data_source));
  }

  // The checking side: statements on a connection of the fixture's own.
  int64_t Sql(const std::string& sql, const std::vector<Value>& params = {}) {
    return Checker().Execute(sql, params);
  }
  ResultData Query(const std::string& sql, const std::vector<Value>& params = {}) {
    return Checker().Query(sql, params);
  }
  // Inserts a row as an earlier version or another tool would have written it.
  int64_t InsertRaw(const Value& name, const Value& str1, const Value& right, const Value& is_used) {
    Sql("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)",
        {name, str1, right, Value::Text(u"legacy"), is_used});
    ResultData r = Query("SELECT max(xID) FROM UcAccount");
    return r.rows.at(0).at(0).integer();
  }
  // Drops the checking connection (before a file is moved or a fork).
  void CloseChecker() { checker_.reset(); }

  // Runs SQL on a database file through the sqlcipher shell, keyed with the
  // machine's password, as another tool would write it (no bounds of ours
  // apply). False when the shell is missing or fails.
  bool RunSqlcipherShell(const std::string& path, const std::string& sql) const {
    if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) return false;
    root().Write("shell.sql", "PRAGMA key = '" + password_ + "';\n" + sql + "\n");
    return std::system(("sqlcipher " + path + " < " + (root() / "shell.sql") + " >/dev/null").c_str()) == 0;
  }

 private:
  // Lays out the root and creates the database.
  void Build() {
    std::filesystem::create_directories(root() / "data");
    WriteSettings();
    Locator(platform::Utf8ToUtf16(kSubKey), platform::Utf8ToUtf16(kValueName));
    data_source_ = MakeDataSource();
    RegisterDataSource(data_source_);
    engines::CreateDatabase({data_source_, password_}, accounts::AccountDdl());
  }

  static constexpr char kSubKey[] = "Software\\Quenlor Test";
  static constexpr char kValueName[] = "AccountDb";

  static void RecordSkip() { GTEST_SKIP() << "no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)"; }
  std::string MakeDataSource() const {
    if (schema_) return schema_->Uri();
    return root() / "data/accounts.db";
  }
  engines::Connection& Checker() {
    if (!checker_) checker_ = engines::Open({data_source_, password_});
    return *checker_;
  }

  std::string backend_;
  std::string password_;
  std::optional<PgTestServer> server_;
  std::unique_ptr<PgTestSchema> schema_;  // after server_: dropped before it
  std::string data_source_;
  std::unique_ptr<engines::Connection> checker_;  // closed before the schema is dropped
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_ACCOUNT_FIXTURE_H_
