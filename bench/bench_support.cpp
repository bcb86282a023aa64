/*
 * Prepares what the account benchmarks run against and gives raw SQLCipher access for baselines
 * that bypass the component. A fixture database is built once per kind and size, kept in the cache
 * directory under a key stored beside it, and copied to a scratch directory when a run needs its
 * own file. BenchRoot then writes the settings, locator and hive that lead the component to a
 * database, and takes effect only after Activate sets QUENLOR_ROOT for the process. The cache
 * outlives the process, while scratch directories go at normal exit and a root goes with its
 * object.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sodium.h>
// SQLCipher declares its keying calls only for builds with the codec.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/pool.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "platform/engines/sqlcipher_engine.h"
#include "quenlor/int16_array.hpp"
#include "quenlor/users.hpp"

#ifndef QUENLOR_BINARY_DIR
#define QUENLOR_BINARY_DIR "."
#endif

namespace quenlor::bench {
namespace {

namespace fs = std::filesystem;

// Unset, empty and "0" mean off; any other text, even "no", means on. SetQuickMode can override
// this later, which only affects code that asks QuickMode afterwards.
bool quick_mode = [] {
  const char* env = std::getenv("QUENLOR_BENCH_QUICK");
  return env != nullptr && std::strcmp(env, "0") != 0 && *env != '\0';
}();

// The message belongs to the latest call on the connection, so this has to run before anything
// else touches db.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  std::string message = what;
  if (db != nullptr) message += ": " + std::string(sqlite3_errmsg(db));
  throw std::runtime_error(message);
}

// Accepts SQLITE_OK alone, so it does not suit sqlite3_step, whose normal results are SQLITE_ROW
// and SQLITE_DONE; RawStmt::Step sorts those itself.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK) Fail(db, what);
}

// The pragmas the embedded engine applies to every connection it opens, so
// that the raw baselines pay for the same durability and have the same page
// cache.
void ApplyPragmas(sqlite3* db) {
  Check(db, sqlite3_extended_result_codes(db, 1), "extended_result_codes");
  Check(db, sqlite3_busy_timeout(db, 30000), "busy_timeout");  // as the engine
  Check(db, sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr),
        "PRAGMA synchronous");
  // A negative cache_size counts KiB; a positive one would count pages.
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(engines::kPageCacheKiB);
  Check(db, sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr), "PRAGMA cache_size");
}

// Has to come before the first access to the file's contents. SQLCipher does not test the key
// here: a wrong one shows up when a later statement reads the database. An empty key leaves the
// connection unkeyed.
void Key(sqlite3* db, std::string_view key) {
  if (key.empty()) return;
  Check(db, sqlite3_key(db, key.data(), static_cast<int>(key.size())), "sqlite3_key");
}

// Scratch directories made by this process, removed at exit.
std::vector<std::string>& Scratch() {
  // Allocated and not deleted, so that the list still exists when RemoveScratch runs at exit,
  // whatever the order of static destruction.
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

void RemoveScratch() {
  for (const auto& dir : Scratch()) {
    // The error code keeps a failed removal from throwing out of an exit handler, which would end
    // in std::terminate, and lets the loop go on to the next directory.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// mkdtemp fills in the six X's in place, so templ holds the real name afterwards. Removal is left
// to the caller: ScratchDir lists the directory for exit, BenchRoot deletes it in its destructor.
std::string MakeTempDir(const std::string& parent, const char* prefix) {
  fs::create_directories(parent);
  std::string templ = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  return templ;
}

// Writes a temporary file next to the target and renames it over, so that a reader sees either the
// old contents or all of the new. Being in the same directory keeps both names on one file system,
// which rename requires; the process id keeps two processes off each other's temporary file.
void WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // open applies the umask to mode, and ignores mode for a file that already exists; fchmod sets
  // it exactly. With umask 077, 0644 would otherwise end up as 0600.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename " + tmp);
  }
}

const char* KindName(RowKind kind) { return kind == RowKind::kLegacy ? "legacy" : "hashed"; }

// A new, empty account database exactly as `quenlor init` makes it (keyed,
// WAL, table and index), opened for filling.
RawDb CreateAccountDatabase(const std::string& path) {
  engines::CreateDatabase({path, FixturePassword()}, accounts::AccountDdl());
  return RawDb::Open(path, FixturePassword());
}

// Writes accounts first to first + rows - 1, so 1000 and 500 give user0001000 to user0001499. One
// transaction covers them all, because with synchronous = FULL a commit per row would cost a sync
// each. If a step throws, closing the connection rolls the batch back.
void AppendRows(RawDb& db, int64_t first, int64_t rows, RowKind kind) {
  db.Exec("BEGIN IMMEDIATE");
  RawStmt insert = db.Prepare(kInsertAccount);
  for (int64_t i = first; i < first + rows; ++i) {
    insert.BindText(1, NameOf(i));
    // Hashed rows all carry the same stored hash, so the slow hashing is paid once rather than per
    // row, and they all log in with kHashedPassword.
    insert.BindText(2, kind == RowKind::kLegacy ? PasswordOf(i) : HashedPasswordHash());
    insert.BindText(3, std::to_string(RightOf(i)));
    insert.BindText(4, kRightLabelUtf8);
    insert.BindText(5, "1");
    insert.Run();
  }
  db.Exec("COMMIT");
}

// Hive text: REGEDIT4 form, UTF-8, as the registry files are kept.
std::string RegQuote(std::string_view text) {
  // Backslashes and quotes get a backslash in front: C:\db is written as "C:\\db".
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Both the locator and the hive are written from these two constants; if they differed, the
// locator would point at a value the hive does not hold.
constexpr char kSubKey[] = "Software\\QuenlorBench";
constexpr char kValueName[] = "DbPath";

}  // namespace

bool QuickMode() { return quick_mode; }
void SetQuickMode(bool quick) { quick_mode = quick; }

// ---- RawDb / RawStmt --------------------------------------------------------

RawDb RawDb::Open(const std::string& path, std::string_view key) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the result is checked, since SQLite usually hands back a handle even
  // when opening fails, and that handle must be closed too. There is no create flag, so a missing
  // file is an error. NOMUTEX means one connection must not be used by two threads at once.
  RawDb owner(db);
  if (rc != SQLITE_OK) Fail(db, "open " + path);
  Key(db, key);
  ApplyPragmas(db);
  return owner;
}

RawDb& RawDb::operator=(RawDb&& other) noexcept {
  if (this != &other) {
    // close_v2 tolerates statements that are still open: the connection is freed once the last of
    // them is finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

RawDb::~RawDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void RawDb::Exec(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // SQLite allocated the error text, so it is copied into message before being freed;
    // sqlite3_errstr stands in when there is none.
    std::string message = std::string("exec: ") + (error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

RawStmt RawDb::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) Fail(db_, "prepare");
  return RawStmt(db_, stmt);
}

RawStmt::~RawStmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, which lets AppendRows pass
// temporaries such as NameOf(i) that are gone before Run.
void RawStmt::BindText(int index, std::string_view text) {
  Check(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
        "bind");
}

void RawStmt::BindInt(int index, int64_t value) {
  Check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
}

bool RawStmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, "step");
}

// Discards any rows and resets, so the statement can be bound and run again. Bindings survive a
// reset, so a parameter not bound anew keeps its last value.
void RawStmt::Run() {
  while (Step()) {
  }
  Reset();
}

void RawStmt::Reset() { Check(db_, sqlite3_reset(stmt_), "reset"); }

int RawStmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

// The view points into SQLite's memory and lasts only until the next Step, Reset or finalize, so
// copy it to keep it. The text is fetched before its byte count so that the count refers to the
// UTF-8 form. NULL gives an empty view, as an empty string does; ColumnIsNull tells them apart.
std::string_view RawStmt::ColumnText(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

int64_t RawStmt::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

// Ask before reading the value: SQLite leaves the type undefined once a read has converted it.
bool RawStmt::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string_view RawStmt::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  if (name == nullptr) throw std::bad_alloc();
  return name;
}

int RawStmt::ColumnIndex(std::string_view name) const {
  for (int c = 0; c < ColumnCount(); ++c) {
    if (ColumnName(c) == name) return c;
  }
  throw std::runtime_error("no column " + std::string(name));
}

// ---- rows ---------------------------------------------------------------------

std::string NameOf(int64_t i) {
  char buf[32];
  // Seven digits is a minimum width: 42 gives user0000042, and names sort in numeric order up to
  // 9999999.
  std::snprintf(buf, sizeof buf, "user%07lld", static_cast<long long>(i));
  return buf;
}

std::string PasswordOf(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "pw-%07lld-x", static_cast<long long>(i));
  return buf;
}

// Cycles through 1 to 97 for non-negative i: 0 gives 1, 96 gives 97, 97 gives 1 again.
int32_t RightOf(int64_t i) { return static_cast<int32_t>(i % 97) + 1; }

// The first call points QUENLOR_ROOT at a temporary root that is removed before it returns, so
// activate the root to be measured after that call. Filling a hashed fixture triggers it too.
const std::string& HashedPasswordHash() {
  // The hash comes from the component's own AddUser, so that its cost
  // parameters are exactly those a real account carries.
  static const std::string hash = [] {
    std::string db_path = ScratchDir() + "/hash-source.db";
    CreateAccountDatabase(db_path);
    BenchRoot root(db_path);
    root.Activate();
    Users users;
    if (users.AddUser(u"hash-source", FromUtf8(kHashedPassword), 1) != 0) {
      throw std::runtime_error("AddUser failed while making the hashed fixture");
    }
    RawDb db = RawDb::Open(db_path, FixturePassword());
    RawStmt select = db.Prepare("SELECT xStr1 FROM UcAccount WHERE xName = 'hash-source'");
    if (!select.Step()) throw std::runtime_error("the hashed account was not stored");
    return std::string(select.ColumnText(0));
  }();
  return hash;
}

// ---- cache ----------------------------------------------------------------------

const std::string& CacheDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("QUENLOR_BENCH_CACHE");
    std::string d = env != nullptr && *env != '\0' ? env : std::string(QUENLOR_BINARY_DIR) + "/bench-cache";
    fs::create_directories(d);
    // Registered here because ScratchDir goes through CacheDir, so the handler is in place, once,
    // before any scratch directory exists.
    std::atexit(RemoveScratch);
    return fs::absolute(d).string();
  }();
  return dir;
}

const std::string& FixturePassword() {
  // A random 256-bit raw key, as `quenlor init` makes, so that opening a
  // fixture costs no key derivation.
  static const std::string password = [] {
    // The key is kept in the cache because the fixtures beside it outlive the process; without
    // this file, existing fixtures could no longer be opened.
    std::string path = CacheDir() + "/fixture-raw-key";
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    // Another process may have written one meanwhile: keep whichever landed.
    std::string tmp_password = std::string("x'") + hex + "'";
    // O_EXCL lets just one process create the file. The others fail here and read the winner's key
    // below, so that all of them key fixtures alike.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string content = tmp_password + "\n";
      bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (::close(fd) != 0 || !ok) throw std::runtime_error("cannot write " + path);
      return tmp_password;
    }
    std::ifstream again(path);
    if (again && std::getline(again, line) && !line.empty()) return line;
    throw std::runtime_error("cannot read or create " + path);
  }();
  return password;
}

std::string ScratchDir() {
  std::string dir = MakeTempDir(CacheDir() + "/scratch", "run-");
  Scratch().push_back(dir);
  return dir;
}

void AppendLegacyRows(RawDb& db, int64_t first, int64_t rows) {
  AppendRows(db, first, rows, RowKind::kLegacy);
}

std::string AccountFixture(int64_t rows, RowKind kind) {
  // "rawkey": fixtures keyed with the raw key (earlier ones had a passphrase).
  std::string path = CacheDir() + "/accounts-" + KindName(kind) + "-" + std::to_string(rows) + "-rawkey.db";
  // The name is the only test of a cached fixture. A change to the schema or to the generated rows
  // therefore needs a new name or an emptied cache, or old files will be used.
  if (fs::exists(path)) return path;
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::error_code ec;
  // A killed run with the same process id may have left these behind, and a stale log must not be
  // paired with a new database.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tmp + suffix, ec);
  {
    RawDb db = CreateAccountDatabase(tmp);
    AppendRows(db, 0, rows, kind);
    // Fold the log into the main file so that the fixture is one file.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::remove(tmp + "-wal", ec);
  fs::remove(tmp + "-shm", ec);
  // Comes last, after the connection has closed, so that a file under the final name is always
  // complete. If two processes build the same fixture, the later rename replaces the earlier file.
  fs::rename(tmp, path);
  return path;
}

std::string CopyFixture(const std::string& fixture) {
  std::string path = ScratchDir() + "/" + fs::path(fixture).filename().string();
  // One file is enough, as AccountFixture has folded the log into it.
  fs::copy_file(fixture, path);
  return path;
}

// Nine characters with a dash fourth, leaving out the look-alikes I, O, l, 0 and 1. It is made
// once per process and not stored, so it suits only copies that end with the run.
const std::string& FirstDesignPassphrase() {
  static const std::string passphrase = [] {
    constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string text;
    for (int i = 0; i < 9; ++i) {
      text.push_back(i == 3 ? '-' : kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
    }
    return text;
  }();
  return passphrase;
}

std::string PassphraseCopy(const std::string& fixture) {
  const std::string path = CopyFixture(fixture);
  RawDb db = RawDb::Open(path, FixturePassword());
  // The key changes only outside WAL mode.
  db.Exec("PRAGMA journal_mode = DELETE");
  const std::string& passphrase = FirstDesignPassphrase();
  Check(db.get(), sqlite3_rekey(db.get(), passphrase.data(), static_cast<int>(passphrase.size())), "sqlite3_rekey");
  db.Exec("PRAGMA journal_mode = WAL");
  return path;
}

// ---- BenchRoot ----------------------------------------------------------------------

BenchRoot::BenchRoot(const std::string& database, int hive_values, const std::string& password)
    : path_(MakeTempDir(CacheDir() + "/roots", "root-")), database_(database), hive_values_(hive_values) {
  fs::create_directories(path_ + "/system32");
  fs::create_directories(path_ + "/registry");
  // bench/run's throwaway server speaks no TLS; the component refuses to send
  // the password to such a server unless the settings allow it.
  const bool unverified = engines::IsServerDataSource(database) && !engines::ServerTransportProblem(database).empty();
  // An empty password argument selects the fixture key, which is what databases from
  // AccountFixture need. The mode is 0600 because the file holds a password.
  WriteFileAtomically(path_ + "/quenlor.conf",
                      "DatabasePassword = " + (password.empty() ? FixturePassword() : password) + "\n" +
                          (unverified ? "AllowUnverifiedServer = yes\n" : ""),
                      0600);

  // The locator: two records of 1024 scrambled 16-bit integers each, made by
  // the component's own encoder.
  Users encoder;
  std::string locator;
  for (const char* text : {kSubKey, kValueName}) {
    Int16Array record(1024, 0);
    encoder.CharToDBCSExt(FromUtf8(text), record);
    for (size_t i = 0; i < record.size(); ++i) {
      // Unsigned, so that the shift brings in no sign bits; the low byte goes first, making 0x1234
      // the bytes 34 12. The two records come to 2 * 1024 * 2 = 4096 bytes.
      auto v = static_cast<uint16_t>(record.data()[i]);
      locator += static_cast<char>(v & 0xFF);
      locator += static_cast<char>(v >> 8);
    }
  }
  WriteFileAtomically(LocatorPath(), locator, 0644);
  WriteHive();
}

BenchRoot::~BenchRoot() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Applies to the whole process, and the last call wins. Call it while no other thread may be
// reading the environment.
void BenchRoot::Activate() const { ::setenv("QUENLOR_ROOT", path_.c_str(), 1); }

// Only the hive is rewritten. The settings stay as the constructor wrote them, so the new database
// must work with the same password and server setting.
void BenchRoot::SetDatabase(const std::string& database) {
  database_ = database;
  WriteHive();
}

std::string BenchRoot::LocatorPath() const { return path_ + "/system32/zvUserdbInfo.uqf"; }

std::string BenchRoot::HivePath() const { return path_ + "/registry/HKEY_LOCAL_MACHINE.reg"; }

void BenchRoot::WriteHive() const {
  std::string text = "REGEDIT4\n\n";
  // Filler: keys of 50 values each, ahead of the key the locator names, so
  // that a reader has to get past them.
  int filler = hive_values_ > 1 ? hive_values_ - 1 : 0;
  // Both loops draw on the one filler count. With hive_values_ = 120 there are 119 fillers, in
  // keys of 50, 50 and 19, and the real value is the 120th; 0 or 1 gives no filler.
  for (int k = 0; filler > 0; ++k) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Filler\\Key" + std::to_string(k) + "]\n";
    for (int v = 0; v < 50 && filler > 0; ++v, --filler) {
      text += "\"Value" + std::to_string(v) + "\"=\"C:\\\\Program Files\\\\Filler\\\\" +
              std::to_string(k * 50 + v) + "\"\n";
    }
    text += "\n";
  }
  text += std::string("[HKEY_LOCAL_MACHINE\\") + kSubKey + "]\n";
  text += RegQuote(kValueName) + "=" + RegQuote(database_) + "\n";
  WriteFileAtomically(HivePath(), text, 0644);
}

void ClearComponentPool() { data::Pool::Instance().Clear(); }

// Returns the number of bytes read; the buffer is usually longer and keeps old data past that
// point. Passing the same buffer again saves allocations.
size_t ReadWholeFile(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  size_t total = 0;
  for (;;) {
    // Leaves at least 64 KiB free before each read, so that a result of 0 can only mean end of
    // file. From an empty buffer, a file of 100000 bytes takes reads of 65536, 34464 and 0 if none
    // falls short.
    if (buffer.size() < total + 65536) buffer.resize(total + 65536);
    ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
  return total;
}

}  // namespace quenlor::bench
