/*
 * Confines an open SQLCipher connection through three hooks of the engine: a length limit, a
 * progress handler and an authorizer. The constructor works out the time limit, checks the table's
 * shape while the connection is still unrestricted, then installs the hooks with the guard itself
 * as their context. From then on SQLite calls back into the guard: the authorizer decides while a
 * statement is compiled, the progress handler while it runs. StartStatement has to precede each
 * run, since it sets the deadline the handler compares with and clears the flag that
 * DeadlinePassed reports.
 */
#include "platform/engines/sqlcipher_guard.h"

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quenlor/error.hpp"

namespace quenlor::engines {

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

namespace {

using Clock = std::chrono::steady_clock;

// Engine instructions between two looks at the clock: a few microseconds
// of work, so the check costs nothing measurable and a deadline is kept to
// well under a millisecond.
constexpr int kProgressInstructions = 4096;

// Plain functions that a confined connection's statements, and the views
// or triggers they run, may call.
constexpr const char* kAllowedFunctions[] = {"count", "min", "max", "coalesce", "ifnull", "length", "lower", "upper"};

std::atomic<int64_t> g_test_deadline_ms{0};

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw Error(kErrFail, "the database " + path + " is refused: " + why);
}

StatementPtr PrepareCheck(sqlite3* db, const std::string& path, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  // Takes ownership before the result is looked at, so the throw below cannot leak a statement.
  StatementPtr owned(stmt);
  if (rc != SQLITE_OK) {
    throw Error(kErrFail, "cannot read the schema of " + path + ": " + sqlite3_errmsg(db));
  }
  return owned;
}

// Makes an SQL identifier by doubling inner quotes: a"b becomes "a""b", so the name cannot end the
// quoting early.
std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  return quoted + "\"";
}

// The table must be an ordinary table (a view or a virtual table has no
// root page) holding every column of the shape.
void CheckTable(sqlite3* db, const std::string& path, const TableShape& table) {
  // NOCASE matches how SQLite itself compares table names. Virtual tables also have type 'table',
  // so the root page is needed to tell them apart.
  StatementPtr kind = PrepareCheck(
      db, path, "SELECT type, rootpage FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE");
  sqlite3_bind_text(kind.get(), 1, table.name.c_str(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(kind.get());
  if (rc == SQLITE_DONE) Refuse(path, "it holds no table " + table.name);
  if (rc != SQLITE_ROW) throw Error(kErrFail, "cannot read the schema of " + path + ": " + sqlite3_errmsg(db));
  const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 0));
  if (type == nullptr || std::string(type) != "table") Refuse(path, table.name + " is a view, not a table");
  if (sqlite3_column_int64(kind.get(), 1) <= 0) Refuse(path, table.name + " is a virtual table, not a table");
  // Finalizes the lookup, which still stands on its row, before the next statement runs.
  kind.reset();

  StatementPtr info = PrepareCheck(db, path, "PRAGMA table_info(" + QuotedName(table.name) + ")");
  std::vector<std::string> present;
  while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
    if (name != nullptr) present.emplace_back(name);
  }
  // The loop also ends on an error; without this test a partial list would be reported as missing
  // columns.
  if (rc != SQLITE_DONE) throw Error(kErrFail, "cannot read the schema of " + path + ": " + sqlite3_errmsg(db));
  std::string missing;
  for (const std::string& wanted : table.columns) {
    const bool found = std::any_of(present.begin(), present.end(),
                                   [&](const std::string& p) { return sqlite3_stricmp(p.c_str(), wanted.c_str()) == 0; });
    // Gathers every missing name for one message: with ID present and id, name, mail wanted, it
    // reads "name, mail".
    if (!found) missing += (missing.empty() ? "" : ", ") + wanted;
  }
  if (!missing.empty()) Refuse(path, table.name + " lacks the columns " + missing);
}

}  // namespace

SqlCipherGuard::SqlCipherGuard(sqlite3* db, const std::string& path, const TableShape* table, int busy_timeout_ms)
    : table_(table) {
  using std::chrono::milliseconds;
  const milliseconds test_limit(g_test_deadline_ms.load(std::memory_order_relaxed));
  const milliseconds normal = std::max(milliseconds(busy_timeout_ms), milliseconds(kStatementTimeoutSeconds * 1000));
  // A positive test limit replaces the normal one even when it is shorter than the busy timeout.
  limit_ = test_limit.count() > 0 ? test_limit : normal;
  if (table_ != nullptr) CheckTable(db, path, *table_);
  (void)sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_progress_handler(db, kProgressInstructions, &SqlCipherGuard::OnProgress, this);
  if (table_ != nullptr) {
    const int rc = sqlite3_set_authorizer(db, &SqlCipherGuard::OnAuthorize, this);
    if (rc != SQLITE_OK) throw Error(kErrFail, "cannot confine the connection to " + path + ": " + sqlite3_errmsg(db));
  }
}

void SqlCipherGuard::StartStatement() {
  deadline_ = Clock::now() + limit_;
  passed_ = false;
}

std::string SqlCipherGuard::DeadlineMessage() const {
  const auto ms = limit_.count();
  // Whole seconds are shortened: 30000 gives "30 s", 1500 gives "1500 ms".
  return "the statement ran past its deadline of " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + " and was stopped";
}

int SqlCipherGuard::OnProgress(void* self) {
  auto* guard = static_cast<SqlCipherGuard*>(self);
  if (Clock::now() < guard->deadline_) return 0;
  guard->passed_ = true;
  // A nonzero result makes SQLite interrupt the statement; passed_ tells that apart from other
  // interruptions.
  return 1;
}

// Needs a non-null table_, which holds because the authorizer is installed only then. A temp table
// of the same name fails the "main" test.
bool SqlCipherGuard::IsTable(const char* name, const char* database) const {
  return name != nullptr && database != nullptr && sqlite3_stricmp(database, "main") == 0 &&
         sqlite3_stricmp(name, table_->name.c_str()) == 0;
}

int SqlCipherGuard::OnAuthorize(void* self, int action, const char* first, const char* second, const char* database,
                                const char* /*inner trigger or view*/) {
  const auto* guard = static_cast<const SqlCipherGuard*>(self);
  // Read while a statement is compiled, so an OwnStatements must already be alive when the
  // statement is prepared.
  if (guard->own_) return SQLITE_OK;
  switch (action) {
    // SQLITE_SELECT permits only the query form; the columns it reads are asked about separately
    // as SQLITE_READ.
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
      return SQLITE_OK;
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return guard->IsTable(first, database) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      for (const char* allowed : kAllowedFunctions) {
        // For SQLITE_FUNCTION the name arrives in the second argument, while the row actions above
        // carry the table in the first.
        if (second != nullptr && sqlite3_stricmp(second, allowed) == 0) return SQLITE_OK;
      }
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

void TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds deadline) {
  // The constructor copies this value into limit_, so existing guards keep theirs.
  g_test_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

}  // namespace quenlor::engines
