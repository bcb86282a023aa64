// The embedded engine: SQLCipher, SQLite with page encryption.
//
// The data source is a file path; the password is the key (empty: a plain
// SQLite file, no key). Only existing files are opened, read-write; a missing
// file is an error and is never created. A file that starts with the Jet
// signature is reported as a legacy database. A wrong password is reported as
// such, once the key has been tried on the schema.
//
// Each connection runs with synchronous=FULL, a page cache of kPageCacheKiB
// and a busy timeout (the BusyTimeout setting, 30 s by default), so that a
// statement is durable when it returns and concurrent writers wait instead of failing; a lock still
// held elsewhere after the wait is reported as "the database is locked by
// another process (waited N s)". Its statements have a deadline and a bound
// on value length, and a connection confined to a table is checked and held
// to that table (sqlcipher_guard.h). Prepared statements are
// cached per connection. Texts travel as UTF-16 with their exact length, so
// an embedded NUL is kept; a text holding a lone surrogate, which UTF-8
// storage cannot represent, is refused with an error.
//
// A connection remembers the device, inode and process it was opened in;
// StillCurrent() compares them with what the path names now. It watches the
// path (platform/fs WatchPath), so that while nothing has touched the
// path's directories or the mounts, that takes no walk of the path. A connection
// destroyed in another process (after fork) is abandoned, never closed, so
// the parent's locks and journal are left alone; one whose file was deleted
// or replaced is closed without removing journal files by name, which would
// now belong to the new database.
//
// One thread at a time per connection. This is the only file set that
// includes the SQLCipher header.
#ifndef QUENLOR_PLATFORM_ENGINES_SQLCIPHER_ENGINE_H_
#define QUENLOR_PLATFORM_ENGINES_SQLCIPHER_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engines/engine.h"

namespace quenlor::engines {

// True when the file begins with the Jet or ACE signature (a legacy
// database, which `quenlor import-mdb` reads). Raises quenlor::Error when
// it cannot be opened.
bool IsLegacyJetFile(const std::string& path);

// True when `password` is a raw key in SQLCipher's form: x' followed by 64
// hex digits (the key) or 96 (the key and its salt) and '. SQLCipher uses
// such a key as it is; any other non-empty password is a passphrase, from
// which it derives the key (PBKDF2) on every open.
bool IsSqlCipherRawKey(std::string_view password);

// The page cache of each connection, in KiB: an upper bound, reached only on
// databases larger than that (about 1.1 times this in memory with the
// engine's page headers). Chosen from measurements of a login on a million
// accounts; the engine's default is 2,000 KiB. Pages stay the engine's
// default 1 KiB, which measured no slower than 2 or 4 KiB for lookups.
inline constexpr int kPageCacheKiB = 16384;

// How the process-wide engine settings were applied. They are applied when
// the library is loaded, before any engine call can be made through it; a
// process that started the engine itself before loading the library keeps
// the engine's defaults, and that is recorded here.
struct EngineSetup {
  int config_result = -1;      // of turning memory statistics off
  int initialize_result = -1;  // of starting the engine
  bool memory_statistics_off = false;  // as observed after starting
  std::string detail;                  // for `quenlor doctor` and the benchmarks
};
const EngineSetup& SqlCipherSetup();
// Applies the process-wide settings now and reports the outcome (the
// load-time setup calls it; tests call it to see a late start).
EngineSetup ConfigureSqlCipherEngine();

// Opens an existing database file. Raises quenlor::Error.
std::unique_ptr<Connection> OpenSqlCipher(const OpenParams& params);

// Creates a new database file (mode 0600, refusing an existing path) keyed
// with the password, with the given journal, holding what the statements `ddl` make
// (TableDdl::sqlcipher), run in one transaction. Raises quenlor::Error; a
// file it created is removed again then.
void CreateSqlCipherDatabase(const OpenParams& params, const std::vector<std::string>& ddl,
                             Journal journal = Journal::kWriteAhead);

// The journal an existing database file uses (opened with the password).
// Raises quenlor::Error.
Journal SqlCipherJournal(const OpenParams& params);
// Puts an existing database file into `journal` mode; nothing happens when
// it is there already. Leaving the write-ahead log needs the only connection
// to the file: refuses, without waiting, while another has it open. Raises
// quenlor::Error.
void SetSqlCipherJournal(const OpenParams& params, Journal journal);

// Re-encrypts an existing database file in place under `new_password`
// (SQLCipher's rekey) and returns the journal mode it had ("wal",
// "delete", ...); the file is left in rollback-journal (delete) mode, which
// the change needs, for the caller to set back once it knows the key. Refuses,
// without waiting, while any other connection has the file open, and holds
// it exclusively until every page is written. Raises quenlor::Error. Whether
// or not it raises, the file may have either key afterwards (the engine can
// report success for a change that did not take): only a fresh open tells,
// so a caller must ask ProbeSqlCipherKey before relying on either key.
std::string RekeySqlCipher(const OpenParams& current, std::string_view new_password);

// An existing database file held for the caller alone (see
// HoldSqlCipherExclusively) until the hold is destroyed or released.
class SqlCipherHold {
 public:
  SqlCipherHold();
  SqlCipherHold(SqlCipherHold&&) noexcept;
  SqlCipherHold& operator=(SqlCipherHold&&) noexcept;
  ~SqlCipherHold();
  // Gives the file up (closes the connection or the lock). Raises
  // quenlor::Error when the connection does not close cleanly.
  void Release();

  // The journal mode the file had ("wal", "delete", ...) when the password
  // opened it; empty when it did not.
  std::string journal_mode;
  // Why the password did not open the file (it is then held through its
  // lock bytes alone); empty when it did.
  std::string unopened;

 private:
  friend SqlCipherHold HoldSqlCipherExclusively(const OpenParams& params);
  struct Held;
  std::unique_ptr<Held> held_;
};
// Takes the existing database file for the caller alone, without waiting,
// so that it can be set aside and replaced: refuses (quenlor::Error, "in use
// by another process") while another connection has it open in WAL mode or
// is in a transaction on it; a connection idle in the rollback journal takes
// no lock and is not seen (it finds the file replaced at its next
// statement). When the password opens the file, the hold is a connection of
// ours in exclusive locking mode, and the write-ahead log is first moved into
// the file and removed (the file is left in rollback-journal mode), so that
// the file alone is the whole database. When it does not (a wrong key, a
// damaged file), the hold takes the engine's own lock bytes of the file,
// which every connection to it takes before it reads, and its log and
// journal files are left as they are. While the hold lasts, this process
// opens no other connection to the file. Raises quenlor::Error.
SqlCipherHold HoldSqlCipherExclusively(const OpenParams& params);

// What a fresh connection with a key finds.
enum class KeyProbe {
  kOpens,     // the key opens the file and it passes its integrity check
  kWrongKey,  // the key does not open the file
  kFailed,    // anything else: no such file, locked, damaged, an I/O error
};
// Opens the file afresh with `password` (rolling back a change interrupted
// before it took), waiting at most `busy_timeout_ms` for a lock held
// elsewhere, and runs the engine's integrity check; `detail` says why for
// anything but kOpens. Never raises.
KeyProbe ProbeSqlCipherKey(const std::string& path, std::string_view password, int busy_timeout_ms,
                           std::string& detail);

// Writes a consistent copy of the database `source` names into `target`,
// an empty file the caller made, keyed with the same password (a plain file
// only when the source is one) in rollback-journal mode, through
// SQLCipher's export in one read transaction: writers may go on meanwhile,
// the copy holds the state at its start. Its pages are synced when the copy
// commits. Raises quenlor::Error.
void CopySqlCipherDatabase(const OpenParams& source, const std::string& target);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_SQLCIPHER_ENGINE_H_
