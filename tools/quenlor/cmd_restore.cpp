// `quenlor restore FILE`: puts a copy of the accounts (one `quenlor backup`
// wrote) back in place of the located embedded database, and keeps what it
// replaces beside it.
//
// The order, each step refusing before anything is changed:
//   1. the maintenance lock (no rekey or other restore meanwhile);
//   2. FILE opens with the database's key and passes its integrity check;
//   3. it is copied into a new file beside the database (a consistent export,
//      synced), which must open intact too and hold a UcAccount table with
//      the account columns;
//   4. the database is held for this process alone (refused while another
//      program has it open in WAL mode or is in a transaction on it): its
//      write-ahead log is moved into it first, so that the file alone is the
//      whole database;
//   5. the database gets the further name "<database>.before-restore-<UTC
//      time>" (never one an earlier restore kept), a log or journal file left
//      beside it moves to that name too and a stale log index is removed, so
//      that none of them can be applied to the restored file;
//   6. the new file takes the database's name in one rename, and the
//      directory is synced: a crash leaves the old database or the restored
//      one whole at the name, never a mix;
//   7. a fresh open with the key proves the restored database.
// A server database is not restored here: its own tools are for that, or
// `quenlor user import` of an export.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/random/random.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

// The files the engine keeps beside a database: its write-ahead log, its
// rollback journal (both hold pages of that database alone) and the log's
// index (rebuilt from the log by the next user).
constexpr const char* kCarriedSuffixes[] = {"-wal", "-journal"};
constexpr const char* kIndexSuffix = "-shm";

bool AnythingAt(const std::string& path) {
  struct stat st {};
  return platform::fs::StatusOf(path, platform::fs::Links::kRefuse, st).code() != platform::fs::Code::kNotFound;
}

// A new file's name beside `path`, in the form RemoveStrayTemporaries
// clears: "<path>.tmp-" and six random letters and digits.
std::string TemporaryBeside(const std::string& path) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[6];
  if (!platform::SystemRandom(bytes, sizeof bytes)) throw std::runtime_error("the system's random source failed");
  std::string name = path + ".tmp-";
  for (unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

// "<database>.before-restore-<UTC time>", or with "-2", "-3", ... when an
// earlier restore kept a copy under that name (or its log or journal).
std::string KeptName(const std::string& database) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = database + ".before-restore-" + stamp;
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    bool free = !AnythingAt(name);
    for (const char* suffix : kCarriedSuffixes) free = free && !AnythingAt(name + suffix);
    if (free) return name;
  }
}

void Check(const platform::fs::Status& status, const std::string& what) {
  if (!status.ok()) throw std::runtime_error(what + status.message());
}

// FILE, or the copy made of it, opens with the key, passes its integrity
// check and holds the account table; returns how many accounts it holds.
size_t CheckCopy(const std::string& path, const engines::OpenParams& located, const std::string& shown) {
  std::string detail;
  switch (engines::ProbeSqlCipherKey(path, located.password.view(), located.busy_timeout_ms, detail)) {
    case engines::KeyProbe::kOpens:
      break;
    case engines::KeyProbe::kWrongKey:
      throw std::runtime_error(shown + " does not open with the database's key (a copy made before a `quenlor rekey` "
                               "opens only with the key it had then)");
    case engines::KeyProbe::kFailed:
      throw std::runtime_error(shown + " is not a sound database: " + detail);
  }
  engines::OpenParams params = located.Copy();
  params.data_source = path;
  params.table = &accounts::AccountTable();  // refuses a file whose UcAccount lacks a column
  try {
    const ResultData rows = engines::Open(params)->Query("SELECT count(*) FROM UcAccount", {});
    return static_cast<size_t>(rows.rows.at(0).at(0).integer());
  } catch (const std::exception& e) {
    throw std::runtime_error(shown + " holds no sound account table: " + e.what());
  }
}

// What step 5 moved, so that a failure before the rename can put it back.
struct SetAside {
  std::string kept;                 // the database's further name; empty when there was no database
  std::vector<std::string> moved;   // the suffixes moved to the kept name
  bool linked = false;
};

void PutBack(const std::string& database, const SetAside& aside) {
  for (const std::string& suffix : aside.moved) {
    if (platform::fs::LinkNew(aside.kept + suffix, database + suffix).ok()) {
      (void)platform::fs::RemoveFile(aside.kept + suffix);
    }
  }
  if (aside.linked) (void)platform::fs::RemoveFile(aside.kept);
}

void RunRestore(const std::string& file) {
  Users users;
  const std::optional<std::u16string_view> connection = LocatedDatabase(users, "restore");
  if (!connection) return;
  std::string temp;
  bool replaced = false;  // the restored file has the database's name
  try {
    engines::OpenParams located = data::ParseJetConnectionText(*connection);
    data::ConnectionSettings::InForce().ApplyTo(located);
    if (engines::IsServerDataSource(located.data_source)) {
      throw std::runtime_error(
          "the located database is on a server: restore its UcAccount table with the server's own tools "
          "(pg_restore --table ucaccount of a pg_dump --table ucaccount), or load an export into an empty table "
          "with `quenlor user import FILE`");
    }
    const platform::fs::FileLock lock = TakeMaintenanceLock("restore");
    const std::string& database = located.data_source;
    const std::string directory = platform::fs::DirectoryOf(database);
    // What killed restores left beside the database.
    size_t stray = 0;
    (void)platform::fs::RemoveStrayTemporaries(database, stray);

    platform::fs::FileId from;
    Check(platform::fs::IdentifyRegular(file, from), "cannot read ");
    platform::fs::FileId live;
    const platform::fs::Status found = platform::fs::IdentifyRegular(database, live);
    const bool present = found.ok();
    if (!present && found.code() != platform::fs::Code::kNotFound) throw std::runtime_error(found.message());
    if (present && live == from) throw std::runtime_error(file + " is the database itself");
    (void)CheckCopy(file, located, file);

    // The restored file gets the database's mode (never any right for
    // others) and group.
    struct stat like {};
    mode_t mode = 0600;
    if (present && platform::fs::StatusOf(database, platform::fs::Links::kFollow, like).ok()) {
      mode = (like.st_mode & 0660) | 0600;
    }
    temp = TemporaryBeside(database);
    Check(platform::fs::CreateNewFile(temp, mode), "cannot create ");
    if (present) {
      if (const platform::fs::Status group = platform::fs::KeepGroup(temp, like); !group.ok()) {
        std::cerr << "quenlor: restore: " << group.message() << "\n";
      }
    }
    engines::OpenParams source = located.Copy();
    source.data_source = file;
    engines::CopySqlCipherDatabase(source, temp);
    const size_t accounts = CheckCopy(temp, located, "the copy of " + file);

    engines::SqlCipherHold hold;
    if (present) hold = engines::HoldSqlCipherExclusively(located.Copy());
    // The journal the database had; a database that could not be read gets
    // the one `quenlor init` gives.
    if (hold.journal_mode.empty() || hold.journal_mode == "wal") {
      engines::OpenParams copy = located.Copy();
      copy.data_source = temp;
      engines::SetSqlCipherJournal(copy, engines::Journal::kWriteAhead);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (AnythingAt(temp + suffix)) throw std::runtime_error("the engine left " + temp + suffix + " behind");
    }

    SetAside aside;
    bool carried = false;
    for (const char* suffix : kCarriedSuffixes) carried = carried || AnythingAt(database + suffix);
    if (present || carried) aside.kept = KeptName(database);
    try {
      if (present) {
        Check(platform::fs::LinkNew(database, aside.kept), "cannot keep the database: ");
        aside.linked = true;
      }
      for (const char* suffix : kCarriedSuffixes) {
        if (!AnythingAt(database + suffix)) continue;
        Check(platform::fs::LinkNew(database + suffix, aside.kept + suffix), "cannot keep ");
        aside.moved.emplace_back(suffix);
        Check(platform::fs::RemoveFile(database + suffix), "");
      }
      Check(platform::fs::RemoveFile(database + kIndexSuffix), "");
      Check(platform::fs::SyncDirectory(directory), "");
#ifdef _WIN32
      // The system renames no file over one that is open, ours included: the
      // hold goes first, and a program that opened the database since makes
      // the rename fail, which leaves it as it was.
      hold.Release();
#endif
      const platform::fs::Status placed = platform::fs::RenameOver(temp, database);
      if (!placed.ok()) {
        throw std::runtime_error(placed.error_number() == EBUSY
                                     ? "the database " + database + " is in use by another process; stop the "
                                       "programs that use it and try again"
                                     : placed.message());
      }
    } catch (...) {
      PutBack(database, aside);
      throw;
    }
    temp.clear();
    replaced = true;
    if (!platform::fs::SyncDirectory(directory).ok()) {
      Check(platform::fs::SyncDirectory(directory), "the restored database is in place, but it may not "
                                                    "be kept after a crash: ");
    }
    hold.Release();
    std::string detail;
    if (engines::ProbeSqlCipherKey(database, located.password.view(), located.busy_timeout_ms, detail) !=
        engines::KeyProbe::kOpens) {
      throw std::runtime_error("the restored database does not open intact: " + detail +
                               (aside.kept.empty() ? "" : "; what it replaced is kept as " + aside.kept));
    }
    std::cout << "the database " << database << " is restored from " << file << " (" << accounts
              << (accounts == 1 ? " account" : " accounts") << ")";
    if (!aside.kept.empty()) std::cout << "; what it replaced is kept as " << aside.kept;
    std::cout << "\n";
  } catch (const std::exception& e) {
    if (!temp.empty()) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)platform::fs::RemoveFile(temp + suffix);
    }
    Fail(std::string("restore: ") + e.what() + (replaced ? "" : "; the database is as it was"));
  }
}

}  // namespace

void AddRestoreCommand(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "restore",
      "Put a copy that `quenlor backup` wrote back in place of the located database, once it opens intact with "
      "the database's key and holds the account table; refused while another program uses the database. What "
      "it replaces is kept beside it as <database>.before-restore-<UTC time>");
  cmd->add_option("FILE", *file, "the copy to restore (left as it is)")->required();
  AddHelp(cmd, {"quenlor restore /var/backups/accounts.db", "quenlor --root /srv/q restore /srv/backup/q.db"},
          "Exit codes: 0 the restored database is in place and opens intact with the key; 1 refused or failed, "
          "the database as it was; 2 usage error.");
  cmd->callback([file] { RunRestore(*file); });
}

}  // namespace quenlor::cli
