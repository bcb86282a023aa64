#include "platform/engines/sqlcipher_engine.h"

// The key functions are declared only when the codec is announced.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/engines/sqlcipher_guard.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/random/random.h"
#include "platform/secret/secret.h"
#include "quenlor/error.hpp"

namespace quenlor::engines {

using platform::process::CurrentProcessId;

namespace {

// Bytes 4..18 of a Jet or ACE database file.
constexpr size_t kJetSignatureOffset = 4;
constexpr std::string_view kJetSignature = "Standard Jet DB";
constexpr std::string_view kAceSignature = "Standard ACE DB";

[[noreturn]] void Raise(const std::string& message) { throw Error(kErrFail, message); }

// "30 s", "0.25 s": a wait in milliseconds as seconds.
std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", ms % 1000);
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + " s";
}

// The engine's message for a failed call on `db` (never holds the key: the
// key is never part of a statement). A lock held elsewhere is said in plain
// words, with how long the call waited for it (busy_timeout_ms; -1 when the
// call did not wait).
std::string EngineMessage(sqlite3* db, int rc, int busy_timeout_ms = -1) {
  if ((rc & 0xFF) == SQLITE_BUSY) {
    std::string text = "the database is locked by another process";
    if (busy_timeout_ms >= 0) text += " (waited " + Seconds(busy_timeout_ms) + ")";
    return text;
  }
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  return text + " (code " + std::to_string(rc) + ")";
}

// The one check of a database path before the engine sees it: a name, and
// one the C interface can pass whole.
void CheckPath(const std::string& path) {
  if (path.empty()) Raise("no database file is named");
  if (path.find('\0') != std::string::npos) Raise("the database file name holds a NUL character");
}

// Reports a file that begins with the Jet or ACE signature. The bytes are
// read through the engine's own handle of the file: opening and closing a
// descriptor of our own would drop every POSIX lock this process holds on
// it (its other connections' included), and another process could then
// checkpoint and remove the write-ahead log under them.
void RejectJetFile(sqlite3* db, const std::string& path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  char head[kJetSignatureOffset + 15] = {};
  // A file too short to hold a signature is left for the engine to judge.
  if (file->pMethods->xRead(file, head, sizeof head, 0) != SQLITE_OK) return;
  const std::string_view signature(head + kJetSignatureOffset, 15);
  if (signature == kJetSignature || signature == kAceSignature) {
    Raise(path + " is a legacy Jet database; it must be converted before this engine can use it");
  }
}

// An open database handle, closed by its owner.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }
  sqlite3* release() { return std::exchange(db_, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// Runs a statement without parameters or results (setup only).
void ExecPlain(sqlite3* db, const char* sql, const std::string& what) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Raise(what + ": " + EngineMessage(db, rc));
}

// Feeds the codec's random pool from the system's generator. The codec
// draws a new database's salt (and each page's initialisation vector) from
// that pool, which some of its crypto providers seed only from the clock,
// the process id and counters: two databases made at the same moment could
// then share a salt. It must come after the key and before the first page
// is read or written. The statement holding the bytes is wiped after.
void FeedCodecRandom(sqlite3* db, const std::string& path) {
  unsigned char bytes[32];
  if (!platform::SystemRandom(bytes, sizeof bytes)) {
    Raise("cannot key the database " + path + ": the system's random generator failed");
  }
  platform::Secret sql("PRAGMA cipher_add_random = \"x'");
  for (unsigned char b : bytes) platform::AppendHexByte(sql, b);
  sql.append("'\"");
  platform::WipeBytes(bytes, sizeof bytes);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Raise("cannot key the database " + path + ": " + EngineMessage(db, rc));
}

// Keys a new handle with the password (none: a plain file) and feeds the
// codec's random pool, before the first page is touched.
void Key(sqlite3* db, const std::string& path, std::string_view password) {
  if (password.empty()) return;
  const int rc = sqlite3_key(db, password.data(), static_cast<int>(password.size()));
  if (rc != SQLITE_OK) Raise("cannot key the database " + path + ": " + EngineMessage(db, rc));
  FeedCodecRandom(db, path);
}

// Applies the key and checks it against the schema.
void KeyAndCheck(sqlite3* db, const std::string& path, std::string_view password, int busy_timeout_ms) {
  Key(db, path, password);
  const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOTADB) {
    Raise("cannot read the database " + path +
          ": the database password is wrong, or the file is not a database");
  }
  if (rc != SQLITE_OK) Raise("cannot read the database " + path + ": " + EngineMessage(db, rc, busy_timeout_ms));
}

void ConfigureSession(sqlite3* db, const std::string& path, int busy_timeout_ms) {
  int rc = sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) Raise("cannot configure the database " + path + ": " + EngineMessage(db, rc));
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) Raise("cannot configure the database " + path + ": " + EngineMessage(db, rc));
}

// A setup statement, prepared; `what` starts the message of a failure.
StatementPtr Prepare(sqlite3* db, const char* sql, const std::string& what) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  StatementPtr owned(stmt);
  if (rc != SQLITE_OK) Raise(what + ": " + EngineMessage(db, rc));
  return owned;
}

// A pragma that reports one integer (read back to check that a setting took).
int64_t PragmaInteger(sqlite3* db, const char* sql, const std::string& path) {
  StatementPtr stmt = Prepare(db, sql, "cannot configure the database " + path);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) Raise("cannot configure the database " + path + ": " + EngineMessage(db, rc));
  return sqlite3_column_int64(stmt.get(), 0);
}

// Settings that need the key: durability, and the page cache. Each page
// read from the file is decrypted and authenticated, so a login on a large
// table is dominated by cache misses; the cache fills only as pages are read,
// so a small database costs no more than before.
void ConfigureKeyedSession(sqlite3* db, const std::string& path) {
  ExecPlain(db, "PRAGMA synchronous = FULL", "cannot configure the database " + path);
  // A negative cache size is in KiB.
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kPageCacheKiB);
  ExecPlain(db, cache.c_str(), "cannot configure the database " + path);
  if (PragmaInteger(db, "PRAGMA synchronous", path) != 2 ||
      PragmaInteger(db, "PRAGMA cache_size", path) != -kPageCacheKiB) {
    Raise("cannot configure the database " + path + ": the engine did not take its settings");
  }
}

// Raised when another connection holds the file, which a caller tells apart
// from other failures.
class InUseError : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void RaiseInUse(const std::string& path) {
  throw InUseError(kErrFail, "the database " + path +
                                 " is in use by another process; stop the programs that use it and try again");
}

// The journal mode of a database, as the engine reports it after `sql`.
std::string JournalMode(sqlite3* db, const char* sql, const std::string& path) {
  StatementPtr stmt = Prepare(db, sql, "cannot read the journal mode of " + path);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) RaiseInUse(path);
  if (rc != SQLITE_ROW) Raise("cannot set the journal mode of " + path + ": " + EngineMessage(db, rc));
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// Puts the database of `db` into the journal mode of `journal`.
void SetJournal(sqlite3* db, const std::string& path, Journal journal) {
  const bool wal = journal == Journal::kWriteAhead;
  if (JournalMode(db, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE", path) !=
      (wal ? "wal" : "delete")) {
    // Leaving WAL mode is refused while another connection has the file.
    if (!wal) RaiseInUse(path);
    Raise("cannot set up " + path + ": the journal could not be put in WAL mode");
  }
}

class SqlCipherConnection final : public Connection {
 public:
  SqlCipherConnection(sqlite3* db, std::unique_ptr<SqlCipherGuard> guard, std::string path,
                      platform::fs::FileId file, int busy_timeout_ms)
      : db_(db),
        guard_(std::move(guard)),
        path_(std::move(path)),
        file_(file),
        watch_(platform::fs::WatchPath(path_, file)),
        pid_(CurrentProcessId()),
        busy_timeout_ms_(busy_timeout_ms) {}

  ~SqlCipherConnection() override {
    // In another process the handle is the parent's: leave it untouched.
    if (CurrentProcessId() != pid_) return;
    for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
    if (!SameFile()) {
      // The path now names another file (or none). Closing the last
      // connection would remove the journal files by name, and those names
      // may now belong to the new database: keep them.
      int persist = 1;
      (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    sqlite3_close_v2(db_);
  }

  int64_t Execute(std::string_view sql, const std::vector<Value>& params) override {
    Statement stmt(*this, sql, params);
    guard_->StartStatement();
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) RaiseStepError(rc);
    }
    return sqlite3_changes(db_);
  }

  ResultData Query(std::string_view sql, const std::vector<Value>& params) override {
    Statement stmt(*this, sql, params);
    ResultData result;
    result.columns = ColumnNames(stmt.get());
    const int count = static_cast<int>(result.columns.size());
    guard_->StartStatement();
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) RaiseStepError(rc);
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) row.push_back(ReadColumn(stmt.get(), i));
      result.rows.push_back(std::move(row));
    }
    return result;
  }

  // Each value goes from the engine's own storage into the compact rows:
  // a text as the engine holds it (UTF-8), converted to UTF-16 by the
  // engine only where UTF-8 cannot say the same.
  void QueryRows(std::string_view sql, const std::vector<Value>& params, RowStore& rows) override {
    Statement stmt(*this, sql, params);
    rows.SetColumns(stmt.Columns());
    const int count = static_cast<int>(rows.columns().size());
    guard_->StartStatement();
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) RaiseStepError(rc);
      for (int i = 0; i < count; ++i) AddColumn(stmt.get(), i, rows);
      rows.EndRow();
    }
  }

  bool StillCurrent() const override { return CurrentProcessId() == pid_ && SameFile(); }

  void Begin() override { Execute("BEGIN IMMEDIATE", {}); }
  void Commit() override { Execute("COMMIT", {}); }
  void Rollback() override { Execute("ROLLBACK", {}); }

  std::string InsertKeepingIdSql(std::string_view table, std::string_view columns,
                                 size_t count) const override {
    return "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") VALUES (" +
           Placeholders(count) + ")";
  }

  // AUTOINCREMENT keeps the largest id ever used in sqlite_sequence; an
  // explicit insert raises it already, this makes sure of it.
  void ContinueIdsAfter(std::string_view table, std::string_view, int64_t largest) override {
    SqlCipherGuard::OwnStatements own(*guard_);
    const Value name = Value::Text(std::u16string(table.begin(), table.end()));
    Execute("INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? "
            "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?)",
            {name, Value::Integer(largest), name});
    Execute("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?",
            {Value::Integer(largest), name, Value::Integer(largest)});
  }

 private:
  // A prepared statement of the cache, with the names of its result columns
  // as they were last read.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> names_utf8;
    std::shared_ptr<const RowStore::Columns> columns;
  };

  // A cached prepared statement with its parameters bound, reset and
  // cleared again when the run is over.
  class Statement {
   public:
    Statement(SqlCipherConnection& conn, std::string_view sql, const std::vector<Value>& params)
        : cached_(conn.Prepare(sql)), stmt_(cached_.stmt) {
      try {
        const int expected = sqlite3_bind_parameter_count(stmt_);
        if (expected != static_cast<int>(params.size())) {
          Raise("the statement takes " + std::to_string(expected) + " parameters, " +
                std::to_string(params.size()) + " given");
        }
        for (size_t i = 0; i < params.size(); ++i) conn.Bind(stmt_, static_cast<int>(i + 1), params[i]);
      } catch (...) {
        Clear();
        throw;
      }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { Clear(); }
    sqlite3_stmt* get() const { return stmt_; }
    // The names of the result columns, shared with the statement cache.
    std::shared_ptr<const RowStore::Columns> Columns() const { return ColumnsOf(cached_); }

   private:
    void Clear() {
      // Reset reports the last step's error again; that error was raised
      // where it happened.
      (void)sqlite3_reset(stmt_);
      (void)sqlite3_clear_bindings(stmt_);
    }
    Cached& cached_;
    sqlite3_stmt* stmt_;
  };

  [[noreturn]] void RaiseStepError(int rc) const {
    if (guard_->DeadlinePassed()) Raise(guard_->DeadlineMessage());
    Raise(EngineMessage(db_, rc, busy_timeout_ms_));
  }

  // The statement's column names, read again only when the statement's own
  // (a schema change re-prepares it) differ from those last read.
  static std::shared_ptr<const RowStore::Columns> ColumnsOf(Cached& cached) {
    sqlite3_stmt* stmt = cached.stmt;
    const int count = sqlite3_column_count(stmt);
    bool same = cached.columns != nullptr && cached.names_utf8.size() == static_cast<size_t>(count);
    for (int i = 0; same && i < count; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      same = name != nullptr && cached.names_utf8[static_cast<size_t>(i)] == name;
    }
    if (same) return cached.columns;
    std::vector<std::string> names_utf8;
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      if (name == nullptr) Raise("out of memory reading a column name");
      names_utf8.emplace_back(name);
    }
    cached.columns = std::make_shared<const RowStore::Columns>(ColumnNames(stmt));
    cached.names_utf8 = std::move(names_utf8);
    return cached.columns;
  }

  Cached& Prepare(std::string_view sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()), &stmt, &tail);
    if (rc != SQLITE_OK) Raise(EngineMessage(db_, rc, busy_timeout_ms_));
    if (stmt == nullptr) Raise("the statement is empty");
    if (tail != nullptr && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      Raise("only one statement may be run at a time");
    }
    // The cache is bounded: a statement text that carries its values (such
    // as a delete by a literal id) would otherwise add an entry per value.
    // Only one statement of a connection runs at a time, so none of the
    // cached ones is in use here.
    if (statements_.size() >= kMaxCachedStatements) {
      for (auto& [cached_sql, cached] : statements_) sqlite3_finalize(cached.stmt);
      statements_.clear();
    }
    return statements_.emplace(std::move(key), Cached{stmt, {}, nullptr}).first->second;
  }

  void Bind(sqlite3_stmt* stmt, int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.type()) {
      case Value::Type::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Value::Type::kInteger:
        rc = sqlite3_bind_int64(stmt, index, value.integer());
        break;
      case Value::Type::kReal:
        rc = sqlite3_bind_double(stmt, index, value.real());
        break;
      case Value::Type::kText: {
        // Bound in UTF-8, the form the engine keeps a text in: converted
        // here into the connection's reused buffer (the engine's own
        // conversion of UTF-16 allocates on every bind). The buffer is wiped
        // once the engine has its copy: a parameter may be a password.
        if (!platform::Utf16ToUtf8Strict(value.text(), bind_utf8_)) {
          bind_utf8_.clear();
          Raise("parameter " + std::to_string(index) +
                " holds a lone surrogate, which the database cannot store");
        }
        if (bind_utf8_.size() > static_cast<size_t>(INT32_MAX)) {
          bind_utf8_.clear();
          Raise("a text parameter is too long");
        }
        // An empty text is bound as an empty text, never as Null (the
        // buffer's data is never a null pointer).
        rc = sqlite3_bind_text(stmt, index, bind_utf8_.data(), static_cast<int>(bind_utf8_.size()),
                               SQLITE_TRANSIENT);
        bind_utf8_.clear();
        break;
      }
      case Value::Type::kBlob: {
        const auto& blob = value.blob();
        if (blob.size() > static_cast<size_t>(INT32_MAX)) Raise("a byte parameter is too long");
        rc = blob.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                          : sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(blob.size()),
                                              SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) Raise(EngineMessage(db_, rc));
  }

  static std::vector<std::u16string> ColumnNames(sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    std::vector<std::u16string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const void* name = sqlite3_column_name16(stmt, i);
      if (name == nullptr) Raise("out of memory reading a column name");
      names.emplace_back(static_cast<const char16_t*>(name));
    }
    return names;
  }

  // A text column straight from the engine's UTF-8 into `rows`; false, with
  // nothing added, when the compact form cannot say the same (ReadColumn
  // takes it then).
  bool AddUtf8Text(sqlite3_stmt* stmt, int i, RowStore& rows) {
    const unsigned char* text = sqlite3_column_text(stmt, i);
    if (text == nullptr) {
      if (sqlite3_errcode(db_) == SQLITE_NOMEM) Raise("out of memory reading a text");
      return false;
    }
    const auto bytes = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
    return rows.AddUtf8Text({reinterpret_cast<const char*>(text), bytes});
  }

  // One value of the current row into `rows`, as ReadColumn would make it
  // but without the Value in between: the type is asked once, and numbers
  // and Nulls go straight in.
  void AddColumn(sqlite3_stmt* stmt, int i, RowStore& rows) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        rows.AddInteger(sqlite3_column_int64(stmt, i));
        return;
      case SQLITE_FLOAT:
        rows.AddReal(sqlite3_column_double(stmt, i));
        return;
      case SQLITE_NULL:
        rows.AddNull();
        return;
      case SQLITE_TEXT:
        if (AddUtf8Text(stmt, i, rows)) return;
        break;
      default:
        break;
    }
    rows.Add(ReadColumn(stmt, i));
  }

  Value ReadColumn(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return Value::Integer(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return Value::Real(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const void* text = sqlite3_column_text16(stmt, i);
        const int bytes = sqlite3_column_bytes16(stmt, i);
        if (text == nullptr) {
          if (sqlite3_errcode(db_) == SQLITE_NOMEM) Raise("out of memory reading a text");
          return Value::Text(std::u16string());
        }
        return Value::Text(std::u16string(static_cast<const char16_t*>(text),
                                          static_cast<size_t>(bytes) / sizeof(char16_t)));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        const int bytes = sqlite3_column_bytes(stmt, i);
        if (data == nullptr) {
          if (bytes > 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) Raise("out of memory reading bytes");
          return Value::Blob({});
        }
        return Value::Blob(std::vector<uint8_t>(data, data + bytes));
      }
      default:
        return Value();
    }
  }

  // Whether the path still names this connection's file. While the watch
  // on the path has seen nothing, it does, and nothing is asked of the path
  // itself; after anything the watch saw (or without one) the path is
  // checked, and watched afresh if it still names the file.
  bool SameFile() const {
    if (watch_ && !watch_->Changed()) return true;
    platform::fs::FileId now;
    if (!platform::fs::IdentifyRegular(path_, now).ok() || now != file_) return false;
    if (watch_) watch_ = platform::fs::WatchPath(path_, file_);
    return true;
  }

  sqlite3* db_;
  std::unique_ptr<SqlCipherGuard> guard_;  // its callbacks are the handle's until it closes
  std::string path_;
  platform::fs::FileId file_;
  // Tells when the path may have come to name another file; null when the
  // path cannot be watched.
  mutable std::unique_ptr<platform::fs::PathWatch> watch_;
  platform::process::ProcessId pid_;
  int busy_timeout_ms_;
  static constexpr size_t kMaxCachedStatements = 32;
  // Looked up by the statement text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> statements_;
  // A text parameter's UTF-8 form while it is bound (empty otherwise).
  platform::Secret bind_utf8_;
};

// True when the engine counts the bytes it allocates (memory statistics
// on). Counting is global state that cannot be read directly, so an
// allocation is watched instead: with statistics off the count never moves.
bool MemoryStatisticsCounted() {
  constexpr int kProbeBytes = 1 << 16;
  const sqlite3_int64 before = sqlite3_memory_used();
  void* probe = sqlite3_malloc(kProbeBytes);
  if (probe == nullptr) return true;  // cannot tell: assume the slower state
  const sqlite3_int64 during = sqlite3_memory_used();
  sqlite3_free(probe);
  return during - before >= kProbeBytes;
}

EngineSetup& SetupState() {
  static EngineSetup setup;
  return setup;
}

// Runs when the library is loaded, before any code of the process can reach
// the engine through it: process-wide settings are accepted only before the
// engine starts. A host that started the engine itself before loading us
// keeps its settings; that is recorded, not an error.
__attribute__((constructor)) void ConfigureAtLoad() { SetupState() = ConfigureSqlCipherEngine(); }

// The engine must be started before a connection is opened; the load-time
// setup normally did so already.
void EnsureStarted() {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) Raise(std::string("cannot start the database engine: ") + sqlite3_errstr(rc));
}

}  // namespace

bool IsLegacyJetFile(const std::string& path) {
  // Files too short to hold a signature are left for SQLite to judge.
  platform::fs::OpenFile file;
  platform::fs::Status status = platform::fs::OpenRegular(path, platform::fs::Links::kFollow, file);
  if (!status.ok()) Raise("cannot open the database file " + status.message());
  char head[kJetSignatureOffset + 15] = {};
  size_t got = 0;
  status = platform::fs::ReadAt(file.fd, path, 0, head, sizeof head, got);
  if (!status.ok()) Raise("cannot read the database file " + status.message());
  if (got < sizeof head) return false;
  const std::string_view signature(head + kJetSignatureOffset, 15);
  return signature == kJetSignature || signature == kAceSignature;
}

bool IsSqlCipherRawKey(std::string_view password) {
  if (password.size() < 3 || password.substr(0, 2) != "x'" || password.back() != '\'') return false;
  const std::string_view hex = password.substr(2, password.size() - 3);
  return (hex.size() == 64 || hex.size() == 96) &&
         hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

EngineSetup ConfigureSqlCipherEngine() {
  EngineSetup setup;
  // Memory statistics take one global lock on every allocation, which makes
  // logins on several threads queue behind each other.
  setup.config_result = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  setup.initialize_result = sqlite3_initialize();
  setup.memory_statistics_off = setup.initialize_result == SQLITE_OK && !MemoryStatisticsCounted();
  if (setup.initialize_result != SQLITE_OK) {
    setup.detail = std::string("the engine did not start: ") + sqlite3_errstr(setup.initialize_result);
  } else if (setup.memory_statistics_off) {
    setup.detail = setup.config_result == SQLITE_OK
                       ? "memory statistics off"
                       : "memory statistics off (set by an earlier load of this library)";
  } else if (setup.config_result == SQLITE_MISUSE) {
    setup.detail =
        "memory statistics on: the process started the engine before this library was loaded, so "
        "every engine allocation takes a global lock";
  } else {
    setup.detail = std::string("memory statistics on: the engine refused the setting: ") +
                   sqlite3_errstr(setup.config_result);
  }
  return setup;
}

const EngineSetup& SqlCipherSetup() { return SetupState(); }

std::unique_ptr<Connection> OpenSqlCipher(const OpenParams& params) {
  EnsureStarted();
  const std::string& path = params.data_source;
  CheckPath(path);

  platform::fs::FileId before;
  const platform::fs::Status found = platform::fs::IdentifyRegular(path, before);
  if (found.code() == platform::fs::Code::kNotRegular) Raise("the database " + path + " is not a regular file");
  if (!found.ok()) Raise("cannot open the database file " + found.message());

  Handle handle;
  // Read-write on an existing file only: never create one here.
  const int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
  }
  RejectJetFile(handle.get(), path);
  const int busy_timeout_ms = params.busy_timeout_ms;
  ConfigureSession(handle.get(), path, busy_timeout_ms);
  KeyAndCheck(handle.get(), path, params.password.view(), busy_timeout_ms);
  ConfigureKeyedSession(handle.get(), path);

  // The file this connection reads is the one the path named when opening
  // began; a file swapped in meanwhile is not trusted.
  platform::fs::FileId after;
  if (!platform::fs::IdentifyRegular(path, after).ok() || after != before) {
    Raise("the database file " + path + " was replaced while it was being opened");
  }
  auto guard = std::make_unique<SqlCipherGuard>(handle.get(), path, params.table, busy_timeout_ms);
  return std::make_unique<SqlCipherConnection>(handle.release(), std::move(guard), path, after,
                                               busy_timeout_ms);
}

void CreateSqlCipherDatabase(const OpenParams& params, const std::vector<std::string>& ddl, Journal journal) {
  EnsureStarted();
  const std::string& path = params.data_source;
  CheckPath(path);

  // The file is made here, exclusively and private, before SQLite sees it;
  // an empty file is a new database to SQLite.
  const platform::fs::Status created = platform::fs::CreateNewFile(path, 0600);
  if (!created.ok()) {
    if (created.error_number() == EEXIST) Raise("the database file " + path + " exists already; it is not replaced");
    Raise("cannot create the database file " + created.message());
  }
  auto remove_all = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) platform::fs::RemoveFile(path + suffix);
  };
  try {
    Handle handle;
    const int rc =
        sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Raise("cannot open the new database file " + path + ": " + EngineMessage(handle.get(), rc));
    }
    ConfigureSession(handle.get(), path, params.busy_timeout_ms);
    Key(handle.get(), path, params.password.view());
    // The journal mode is a property of the file and stays set for every
    // later open.
    SetJournal(handle.get(), path, journal);
    ExecPlain(handle.get(), "PRAGMA synchronous = FULL", "cannot set up " + path);
    ExecPlain(handle.get(), "BEGIN IMMEDIATE", "cannot set up " + path);
    for (const std::string& statement : ddl) {
      ExecPlain(handle.get(), statement.c_str(), "cannot create the tables of " + path);
    }
    ExecPlain(handle.get(), "COMMIT", "cannot create the tables of " + path);
    const int crc = sqlite3_close(handle.release());
    if (crc != SQLITE_OK) Raise("cannot close the new database " + path + ": " + sqlite3_errstr(crc));
  } catch (...) {
    remove_all();
    throw;
  }
}

namespace {

// An existing database opened for a journal change or look, keyed and
// checked; it never waits for another connection.
void OpenForJournal(const OpenParams& params, Handle& handle) {
  EnsureStarted();
  const std::string& path = params.data_source;
  CheckPath(path);
  const int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
  RejectJetFile(handle.get(), path);
  ConfigureSession(handle.get(), path, 0);
  KeyAndCheck(handle.get(), path, params.password.view(), 0);
}

// Takes the keyed database of `db` for this connection alone, never
// waiting, and returns the journal mode it had. Leaving WAL mode needs the
// only connection to the file, so it is the check that nobody else holds it;
// it moves the log into the file and removes the log and its index. The
// exclusive locking mode then keeps newcomers out until `db` closes. EXTRA
// syncs the directory after a journal's deletion.
std::string TakeExclusively(sqlite3* db, const std::string& path) {
  ExecPlain(db, "PRAGMA synchronous = EXTRA", "cannot configure the database " + path);
  const std::string mode = JournalMode(db, "PRAGMA journal_mode", path);
  if (JournalMode(db, "PRAGMA journal_mode = DELETE", path) != "delete") RaiseInUse(path);
  ExecPlain(db, "PRAGMA locking_mode = EXCLUSIVE", "cannot lock the database " + path);
  const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) RaiseInUse(path);
  if (rc != SQLITE_OK) Raise("cannot lock the database " + path + ": " + EngineMessage(db, rc));
  return mode;
}

// The engine's lock bytes: the pending byte at 1 GiB, the reserved byte
// after it, then the 510 bytes of the shared range. Every connection takes
// a lock on some of them before it reads the file, and a connection in
// WAL mode keeps its shared lock while it is open.
constexpr int64_t kLockBytesOffset = 0x40000000;
constexpr int64_t kLockBytesLength = 2 + 510;

}  // namespace

struct SqlCipherHold::Held {
  Handle handle;
  platform::fs::FileLock lock;
};

SqlCipherHold::SqlCipherHold() = default;
SqlCipherHold::SqlCipherHold(SqlCipherHold&&) noexcept = default;
SqlCipherHold& SqlCipherHold::operator=(SqlCipherHold&&) noexcept = default;
SqlCipherHold::~SqlCipherHold() = default;

void SqlCipherHold::Release() {
  if (held_ == nullptr) return;
  std::unique_ptr<Held> held = std::move(held_);
  held->lock.Release();
  if (held->handle.get() != nullptr) {
    const int rc = sqlite3_close(held->handle.release());
    if (rc != SQLITE_OK) Raise(std::string("cannot close the database: ") + sqlite3_errstr(rc));
  }
}

SqlCipherHold HoldSqlCipherExclusively(const OpenParams& params) {
  EnsureStarted();
  const std::string& path = params.data_source;
  CheckPath(path);
  SqlCipherHold hold;
  hold.held_ = std::make_unique<SqlCipherHold::Held>();
  Handle& handle = hold.held_->handle;
  try {
    const int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
    RejectJetFile(handle.get(), path);
    ConfigureSession(handle.get(), path, 0);
    KeyAndCheck(handle.get(), path, params.password.view(), 0);
    hold.journal_mode = TakeExclusively(handle.get(), path);
    return hold;
  } catch (const InUseError&) {
    throw;
  } catch (const std::exception& e) {
    hold.unopened = e.what();
    hold.journal_mode.clear();
  }
  // The key does not open it (or the log could not be moved in): the
  // connection goes, before the lock bytes are taken through a descriptor
  // of our own (no connection of this process may have the file then).
  (void)sqlite3_close_v2(handle.release());
  const platform::fs::Status locked =
      platform::fs::LockBytes(path, kLockBytesOffset, kLockBytesLength, hold.held_->lock);
  if (locked.error_number() == platform::fs::kLockHeldElsewhere) RaiseInUse(path);
  if (!locked.ok()) Raise("cannot lock the database file " + locked.message());
  return hold;
}

Journal SqlCipherJournal(const OpenParams& params) {
  Handle handle;
  OpenForJournal(params, handle);
  return JournalMode(handle.get(), "PRAGMA journal_mode", params.data_source) == "wal" ? Journal::kWriteAhead
                                                                                       : Journal::kRollback;
}

void SetSqlCipherJournal(const OpenParams& params, Journal journal) {
  Handle handle;
  OpenForJournal(params, handle);
  SetJournal(handle.get(), params.data_source, journal);
  const int rc = sqlite3_close(handle.release());
  if (rc != SQLITE_OK) Raise("cannot close the database " + params.data_source + ": " + sqlite3_errstr(rc));
}

std::string RekeySqlCipher(const OpenParams& current, std::string_view new_password) {
  EnsureStarted();
  const std::string& path = current.data_source;
  CheckPath(path);
  if (new_password.empty()) Raise("the new database password is empty");
  Handle handle;
  int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
  sqlite3* db = handle.get();
  RejectJetFile(db, path);
  // Never wait: another user of the file is a reason to refuse, not to queue.
  ConfigureSession(db, path, 0);
  KeyAndCheck(db, path, current.password.view(), 0);
  // The exclusive locking mode keeps newcomers out until the pages are
  // written under the new key. In the rollback journal the old pages stay
  // under the old key until the journal is deleted, which is the moment the
  // change takes: an interrupted change rolls back at the next open,
  // whatever key that open uses.
  const std::string mode = TakeExclusively(db, path);
  // The engine reports success even when writing the pages failed, so the
  // result is only a first word: nothing more is done on this handle (a
  // page written through it now could carry either key), and the caller
  // learns which key the file has from a fresh open (ProbeSqlCipherKey).
  rc = sqlite3_rekey(db, new_password.data(), static_cast<int>(new_password.size()));
  const std::string failed = rc != SQLITE_OK ? EngineMessage(db, rc) : std::string();
  rc = sqlite3_close(handle.release());
  if (!failed.empty()) Raise("cannot change the key of " + path + ": " + failed);
  if (rc != SQLITE_OK) Raise("cannot close the database " + path + ": " + sqlite3_errstr(rc));
  return mode;
}

KeyProbe ProbeSqlCipherKey(const std::string& path, std::string_view password, int busy_timeout_ms,
                           std::string& detail) {
  detail.clear();
  try {
    EnsureStarted();
    Handle handle;
    int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
    sqlite3* db = handle.get();
    RejectJetFile(db, path);
    ConfigureSession(db, path, busy_timeout_ms);
    if (!password.empty()) {
      rc = sqlite3_key(db, password.data(), static_cast<int>(password.size()));
      if (rc != SQLITE_OK) Raise("cannot key the database " + path + ": " + EngineMessage(db, rc));
    }
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc == SQLITE_NOTADB) {
      detail = "the key does not open " + path;
      return KeyProbe::kWrongKey;
    }
    if (rc != SQLITE_OK) Raise("cannot read the database " + path + ": " + EngineMessage(db, rc, busy_timeout_ms));
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) Raise("cannot check the database " + path + ": " + EngineMessage(db, rc));
    rc = sqlite3_step(stmt);
    std::string verdict;
    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) Raise("cannot check the database " + path + ": " + EngineMessage(db, rc, busy_timeout_ms));
    if (verdict != "ok") Raise("the database " + path + " fails its integrity check: " + verdict);
    rc = sqlite3_close(handle.release());
    if (rc != SQLITE_OK) Raise("cannot close the database " + path + ": " + sqlite3_errstr(rc));
    return KeyProbe::kOpens;
  } catch (const std::exception& e) {
    detail = e.what();
    return KeyProbe::kFailed;
  }
}

void CopySqlCipherDatabase(const OpenParams& source, const std::string& target) {
  EnsureStarted();
  const std::string& path = source.data_source;
  CheckPath(path);
  Handle handle;
  int rc = sqlite3_open_v2(path.c_str(), handle.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) Raise("cannot open the database file " + path + ": " + EngineMessage(handle.get(), rc));
  sqlite3* db = handle.get();
  RejectJetFile(db, path);
  const int busy_timeout_ms = source.busy_timeout_ms;
  ConfigureSession(db, path, busy_timeout_ms);
  KeyAndCheck(db, path, source.password.view(), busy_timeout_ms);
  // The target is attached under the same key, bound as a value (never part
  // of the statement's text).
  sqlite3_stmt* attach = nullptr;
  rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS copy KEY ?", -1, &attach, nullptr);
  if (rc != SQLITE_OK) Raise("cannot attach " + target + ": " + EngineMessage(db, rc));
  sqlite3_bind_text(attach, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(attach, 2, source.password.data(), static_cast<int>(source.password.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) Raise("cannot attach " + target + ": " + EngineMessage(db, rc));
  ExecPlain(db, "PRAGMA copy.synchronous = FULL", "cannot configure " + target);
  // One read transaction: the copy is the database as it stood at its start.
  rc = sqlite3_exec(db, "BEGIN; SELECT count(*) FROM main.sqlite_master; SELECT sqlcipher_export('copy'); COMMIT",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = EngineMessage(db, rc, busy_timeout_ms);
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    Raise("cannot copy " + path + " into " + target + ": " + message);
  }
  ExecPlain(db, "DETACH DATABASE copy", "cannot finish " + target);
  rc = sqlite3_close(handle.release());
  if (rc != SQLITE_OK) Raise("cannot close the database " + path + ": " + sqlite3_errstr(rc));
}

}  // namespace quenlor::engines
