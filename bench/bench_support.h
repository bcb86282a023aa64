// Support for the benchmarks: raw SQLCipher access, cached account
// databases, and machine roots that point a Users object at them.
//
// Every figure the benchmarks report is a ratio against a baseline measured
// in the same run, and several baselines talk to SQLCipher directly. RawDb
// and RawStmt are that direct path: a keyed connection opened with the same
// pragmas the embedded engine uses, and prepared statements on it. They
// raise std::runtime_error with SQLite's own message on any failure.
//
// Account databases are expensive to fill (a million rows), so each size and
// kind is built once, in one transaction, under a cache directory
// ($QUENLOR_BENCH_CACHE, else bench-cache/ in the build directory), and
// reused by later runs. A fixture that a benchmark changes is copied first.
// The cache also keeps the database password the fixtures are keyed with: a
// random one, made on first use and stored in a file of mode 0600.
//
// BenchRoot is a machine root in a fresh directory: settings with the
// password, a registry hive whose value names the database, and the locator
// file that names that value.
//
// Thread safety: RawDb and RawStmt belong to one thread at a time. The
// fixture functions may be called from several processes at once (a fixture
// is built under a temporary name and renamed into place), but not from
// several threads of one process. BenchRoot::Activate changes the process
// environment and must be called while no other thread creates Users.
#ifndef QUENLOR_BENCH_BENCH_SUPPORT_H_
#define QUENLOR_BENCH_BENCH_SUPPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quenlor::bench {

// True when the benchmarks run in quick mode (QUENLOR_BENCH_QUICK=1, or
// --quick on the command line): small sizes, so that every CI run exercises
// them within about a minute.
bool QuickMode();
void SetQuickMode(bool quick);

// ---- direct SQLCipher access --------------------------------------------

class RawStmt;

class RawDb {
 public:
  // Opens an existing keyed database read-write (never creates it) and
  // applies the engine's pragmas. Raises std::runtime_error.
  static RawDb Open(const std::string& path, std::string_view key);

  RawDb(RawDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  RawDb& operator=(RawDb&& other) noexcept;
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb();

  sqlite3* get() const { return db_; }
  // Runs statements without parameters.
  void Exec(const char* sql);
  RawStmt Prepare(std::string_view sql);

 private:
  explicit RawDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class RawStmt {
 public:
  RawStmt(RawStmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  RawStmt(const RawStmt&) = delete;
  RawStmt& operator=(const RawStmt&) = delete;
  ~RawStmt();

  // Parameters are 1-based. Texts are UTF-8 and copied.
  void BindText(int index, std::string_view text);
  void BindInt(int index, int64_t value);
  // True while a row is current; false when done. Raises on an error.
  bool Step();
  // Runs a statement that returns no rows, then resets it.
  void Run();
  void Reset();
  sqlite3_stmt* get() const { return stmt_; }

  // Column readers for the current row (0-based).
  int ColumnCount() const;
  std::string_view ColumnText(int col) const;  // empty for Null
  int64_t ColumnInt(int col) const;
  bool ColumnIsNull(int col) const;
  std::string_view ColumnName(int col) const;
  // The ordinal of a result column by name; raises if there is none.
  int ColumnIndex(std::string_view name) const;

 private:
  friend class RawDb;
  RawStmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// ---- the account rows of the fixtures ------------------------------------

// How the password column of a fixture is filled.
enum class RowKind {
  kLegacy,  // clear text, as earlier versions stored it: PasswordOf(i)
  kHashed,  // every row holds HashedPasswordHash(), the hash of kHashedPassword
};

// Name and clear-text password of fixture row i (0-based, xID is i + 1).
std::string NameOf(int64_t i);
std::string PasswordOf(int64_t i);
// The rights number of row i.
int32_t RightOf(int64_t i);

// The password whose hash every hashed row holds.
inline constexpr char kHashedPassword[] = "correct horse battery";
// Its hash as the component stores it (computed once per run).
const std::string& HashedPasswordHash();

// The label every new account gets in xRight1 (UTF-8).
inline constexpr char kRightLabelUtf8[] = "\xE6\x99\xAE\xE9\x80\x9A\xE7\x94\xA8\xE6\x88\xB7";

// The statements the component runs, for the raw baselines.
inline constexpr char kSelectActive[] = "SELECT * FROM UcAccount WHERE xIsUsed = 1";
inline constexpr char kSelectByName[] =
    "SELECT * FROM UcAccount WHERE xIsUsed = 1 AND xName = ? ORDER BY xID";
inline constexpr char kInsertAccount[] =
    "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, ?, ?, ?)";
inline constexpr char kUpdateAccount[] =
    "UPDATE UcAccount SET xName = ?, xStr1 = ?, xRight = ? WHERE xID = ?";
inline constexpr char kDeleteAccount[] = "DELETE FROM UcAccount WHERE xID = ?";

// ---- the fixture cache ----------------------------------------------------

const std::string& CacheDir();
// The password every fixture is keyed with.
const std::string& FixturePassword();
// The path of a cached database holding `rows` active accounts of `kind`,
// built on first use. Treat it as read-only; CopyFixture for one to change.
std::string AccountFixture(int64_t rows, RowKind kind);
// Copies a fixture into a new file in a fresh scratch directory and returns
// its path. The scratch directories are removed at exit.
std::string CopyFixture(const std::string& fixture);
// The database password as the first design deployed it: a passphrase of
// 9 characters (letters, digits and a hyphen), which SQLCipher stretches
// with PBKDF2 on every open; drawn at random once per run.
const std::string& FirstDesignPassphrase();
// A copy of a fixture keyed with FirstDesignPassphrase() instead of the raw
// key (same rows, same journal mode), in a fresh scratch directory.
std::string PassphraseCopy(const std::string& fixture);
// A fresh empty directory under the cache (removed at exit).
std::string ScratchDir();

// Appends `rows` accounts with clear-text passwords to an open database in
// one transaction, numbered from `first`.
void AppendLegacyRows(RawDb& db, int64_t first, int64_t rows);

// ---- machine roots ----------------------------------------------------------

class BenchRoot {
 public:
  // A root whose registry value names `database`. The hive holds
  // `hive_values` values in all (filler values under other keys make up the
  // rest). The settings hold `password` as the database password (the
  // fixtures' password when empty).
  explicit BenchRoot(const std::string& database, int hive_values = 10, const std::string& password = {});
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;
  ~BenchRoot();

  // Points QUENLOR_ROOT at this root.
  void Activate() const;
  // Names another database in the registry value (rewrites the hive).
  void SetDatabase(const std::string& database);

  const std::string& path() const { return path_; }
  std::string LocatorPath() const;
  std::string HivePath() const;

 private:
  void WriteHive() const;
  std::string path_;
  std::string database_;
  int hive_values_;
};

// Closes every idle pooled connection of the component in this process.
// Each benchmark starts from an empty pool, so that the scratch databases
// earlier benchmarks made and dropped do not occupy its places.
void ClearComponentPool();

// Reads a whole file with open/read/close; returns the byte count.
size_t ReadWholeFile(const std::string& path, std::vector<char>& buffer);

}  // namespace quenlor::bench

#endif  // QUENLOR_BENCH_BENCH_SUPPORT_H_
