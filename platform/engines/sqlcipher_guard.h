// Bounds and confinement for one SQLCipher connection.
//
// Whoever can write the database file can plant rows, views and triggers
// that the component's statements then run. The guard bounds what any of
// that can cost and reach:
//
// - Every statement has a deadline: kStatementTimeoutSeconds, or the busy
//   timeout when that is longer, so that waiting for a lock is never cut
//   short by it. The progress handler checks the clock every few thousand
//   engine instructions and interrupts a statement past it.
// - No text, blob or row may exceed kMaxValueBytes (SQLITE_LIMIT_LENGTH);
//   an account row never comes near it.
// - A confined connection (a TableShape) is checked first: the table must
//   be a plain table (not a view or a virtual table) holding every column
//   the shape names. Then an authorizer lets its statements read, insert,
//   update and delete rows of that table in the main database, begin and
//   end transactions, and call the functions of a short list; anything else
//   (another table, also through a view or trigger; a pragma; attaching a
//   file; a schema change; a recursive query; any other function) makes the
//   statement fail when it is prepared.
//
// The engine's own setup statements run before the guard is installed, and
// its later ones inside OwnStatements. One
// guard per connection, used by the connection's thread; it must outlive
// every statement of the handle and is destroyed after the handle is closed.
#ifndef QUENLOR_PLATFORM_ENGINES_SQLCIPHER_GUARD_H_
#define QUENLOR_PLATFORM_ENGINES_SQLCIPHER_GUARD_H_

#include <chrono>
#include <memory>
#include <string>

#include "platform/engines/engine.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quenlor::engines {

// Owns a prepared statement of the engine's own setup and checks, outside
// a connection's statement cache: finalized when it goes.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

inline constexpr int kMaxValueBytes = 1 << 20;

class SqlCipherGuard {
 public:
  // Checks the table (when `table` is set) and installs the bounds on `db`.
  // REQUIRES: db is open and keyed. Raises quenlor::Error when the table
  // check fails.
  SqlCipherGuard(sqlite3* db, const std::string& path, const TableShape* table, int busy_timeout_ms);
  SqlCipherGuard(const SqlCipherGuard&) = delete;
  SqlCipherGuard& operator=(const SqlCipherGuard&) = delete;

  // While one lives, the connection runs statements of the engine's own
  // (such as its bookkeeping of identifiers in sqlite_sequence), which the
  // authorizer lets through.
  class OwnStatements {
   public:
    explicit OwnStatements(SqlCipherGuard& guard) : guard_(guard) { guard_.own_ = true; }
    OwnStatements(const OwnStatements&) = delete;
    OwnStatements& operator=(const OwnStatements&) = delete;
    ~OwnStatements() { guard_.own_ = false; }

   private:
    SqlCipherGuard& guard_;
  };

  // Starts the deadline of the statement about to run.
  void StartStatement();
  // True when the running or last statement was stopped by its deadline.
  bool DeadlinePassed() const { return passed_; }
  // What to report for a statement stopped by its deadline.
  std::string DeadlineMessage() const;

 private:
  static int OnProgress(void* self);
  static int OnAuthorize(void* self, int action, const char* first, const char* second, const char* database,
                         const char* inner);
  bool IsTable(const char* name, const char* database) const;

  const TableShape* table_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool passed_ = false;
  bool own_ = false;
};

// For tests: the deadline of every statement on connections opened from now
// on. Zero restores the normal one.
void TEST_SetSqlCipherStatementDeadline(std::chrono::milliseconds deadline);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_SQLCIPHER_GUARD_H_
