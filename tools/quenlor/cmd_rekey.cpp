// `quenlor rekey`: moves the located embedded database to a fresh random
// raw key, in place, and stores the key where the current password came
// from (quenlor.conf or the password file).
//
// The key that opens the database is never given up before another proves
// to open it. The order:
//   0. the maintenance lock beside the settings (TakeMaintenanceLock) keeps
//      a second rekey, or a restore, out until this one ends;
//   1. the recovery file "<file>.rekey" beside the settings is written,
//      durably, holding the old key, the new key and the journal mode;
//   2. the database is rekeyed (refused while another process holds it);
//   3. a fresh connection with each key (the new one first) says which one
//      the database has and that it passes its integrity check; the engine's
//      own word on the change counts for nothing;
//   4. with the new key proven, the settings are replaced and read back;
//      when the replacement did not take, the database is given the old key
//      back (and that, too, is proven by a fresh open);
//   5. the journal mode is set back, and the recovery file goes last.
// A rekey interrupted anywhere (killed, a failed write, a full disk) leaves
// the recovery file; the next `quenlor rekey` finds which of the keys it
// names opens the database, stores that one in the settings and removes the
// file before it does its own work (`quenlor doctor` reports such a file).
// Temporary files that a killed settings writer left are removed then too.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/secret/secret.h"
#include "platform/settings/settings.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

// The names of the recovery file's lines.
constexpr std::string_view kOldLine = "OldPassword = ";
constexpr std::string_view kNewLine = "NewPassword = ";
constexpr std::string_view kModeLine = "JournalMode = ";

// The rewrite keeps every page twice for a moment (the rollback journal
// holds the old ones): room for the database and its log again, and a
// margin for the settings and the recovery file.
constexpr uint64_t kSpaceMargin = 1 << 20;

// What a rekey works on: the located database and the file that holds its
// password, as they are now.
struct Target {
  std::string database;         // the database file
  platform::Secret password;    // the password in force (from `file`)
  std::string file;             // quenlor.conf or the password file
  bool is_settings = false;     // `file` is the settings file (else a password file)
  struct stat like {};          // `file`'s status, for the replacement's mode and group
  platform::Secret text;        // `file`'s contents
  int busy_timeout_ms = engines::kDefaultBusyTimeoutMs;  // the BusyTimeout setting
  std::string Recovery() const { return file + ".rekey"; }
};

// Finds the located database and its password file. Raises
// std::runtime_error; returns nullopt after reporting that nothing is
// located.
std::optional<Target> Locate() {
  Users users;  // locates the database the component would use
  const std::optional<std::u16string_view> connection = LocatedDatabase(users, "rekey");
  if (!connection) return std::nullopt;
  // Read as every statement reads it.
  engines::OpenParams located = data::ParseJetConnectionText(*connection);
  Target target;
  target.password = std::move(located.password);
  target.database = std::move(located.data_source);
  if (engines::IsServerDataSource(target.database)) {
    throw std::runtime_error("the located database is on a server; its password is the role's, changed there");
  }
  if (target.password.empty()) throw std::runtime_error("the located database has no password to replace");

  const platform::Settings settings = platform::LoadSettings();
  if (settings.password_state != platform::Settings::PasswordState::kSet ||
      settings.DatabasePassword() != target.password.view()) {
    throw std::runtime_error("the database password in force could not be traced to its file");
  }
  target.file = settings.password_source;
  target.busy_timeout_ms = settings.busy_timeout_ms;
  target.is_settings = target.file == settings.settings_path;
  // Closed again before the replacement, which Windows refuses over an
  // open file.
  platform::fs::OpenFile file;
  if (const platform::fs::Status opened = platform::fs::OpenRegular(target.file, platform::fs::Links::kFollow, file);
      !opened.ok()) {
    throw std::runtime_error("cannot read " + opened.message());
  }
  target.like = file.st;
  if (const platform::fs::Status read =
          platform::fs::ReadAll(file, target.file, platform::kMaxSettingsFileBytes, target.text);
      !read.ok()) {
    throw std::runtime_error("cannot read " + read.message());
  }
  return target;
}

// What `file` holds once `password` replaces the one in force: the key,
// protected where the system can.
platform::Secret TextWith(const Target& target, std::string_view password) {
  const platform::Secret stored = SettingsValueOf(password);
  if (!target.is_settings) {
    platform::Secret line = stored.Copy();  // a password file holds the password alone
    line.push_back('\n');
    return line;
  }
  return SettingsWithPassword(target.text.view(), stored.view());
}

// The recovery file's contents.
struct Recovery {
  platform::Secret old_password;  // empty when the file (of an earlier version) names only the new key
  platform::Secret new_password;
  std::string journal_mode;       // empty when not recorded
};

platform::Secret RecoveryText(const Recovery& r) {
  platform::Secret text(
      "# An unfinished `quenlor rekey`: the database opens with one of these keys. The next\n"
      "# `quenlor rekey` finds which, stores it in the settings and removes this file.\n");
  text.append(kOldLine);
  text.append(r.old_password.view());
  text.push_back('\n');
  text.append(kNewLine);
  text.append(r.new_password.view());
  text.push_back('\n');
  text.append(kModeLine);
  text.append(r.journal_mode);
  text.push_back('\n');
  return text;
}

// Reads a recovery file: the form above, or one line holding the new key
// alone (as earlier versions wrote it).
Recovery ParseRecovery(std::string_view text) {
  Recovery r;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    at = end + 1;
  }
  for (std::string_view line : lines) {
    if (line.substr(0, kOldLine.size()) == kOldLine) {
      r.old_password = platform::Secret(line.substr(kOldLine.size()));
    } else if (line.substr(0, kNewLine.size()) == kNewLine) {
      r.new_password = platform::Secret(line.substr(kNewLine.size()));
    } else if (line.substr(0, kModeLine.size()) == kModeLine) {
      r.journal_mode = std::string(line.substr(kModeLine.size()));
    } else if (lines.size() == 1) {
      r.new_password = platform::Secret(line);
    }
  }
  return r;
}

void SyncDirectoryOf(const std::string& path) {
  const platform::fs::Status synced = platform::fs::SyncDirectory(platform::fs::DirectoryOf(path));
  if (!synced.ok()) throw std::runtime_error(synced.message());
}

// Which of `keys` opens the database (each tried on a fresh connection, in
// order), or nullopt; `why` collects what the others met.
std::optional<size_t> KeyThatOpens(const Target& target, const std::vector<std::string_view>& keys,
                                   std::string& why) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    std::string detail;
    if (engines::ProbeSqlCipherKey(target.database, keys[i], target.busy_timeout_ms, detail) ==
        engines::KeyProbe::kOpens)
      return i;
    if (why.find(detail) == std::string::npos) why += (why.empty() ? "" : "; ") + detail;
  }
  return std::nullopt;
}

// Replaces `file` so that it holds `password`, and reads it back. Returns
// false when the file still holds what it held (nothing changed); raises
// std::runtime_error when it holds the new text but the change may not
// last (its directory could not be synced) or holds neither.
bool StorePassword(const Target& target, std::string_view password, std::string& why) {
  const platform::Secret text = TextWith(target, password);
  // The replacement keeps the file's owner and group permissions (never any
  // for others) and its group.
  const platform::fs::Status replaced =
      platform::fs::ReplaceFile(target.file, text.view(), (target.like.st_mode & 0660) | 0600);
  platform::fs::OpenFile file;
  platform::Secret now;
  platform::fs::Status read = platform::fs::OpenRegular(target.file, platform::fs::Links::kFollow, file);
  if (read.ok()) read = platform::fs::ReadAll(file, target.file, platform::kMaxSettingsFileBytes, now);
  if (!read.ok()) throw std::runtime_error("cannot read back " + read.message());
  if (now.view() == target.text.view() && !replaced.ok()) {
    why = replaced.message();
    return false;
  }
  if (now.view() != text.view()) throw std::runtime_error(target.file + " holds neither the old nor the new key");
  if (!replaced.ok()) {
    // The new file took the name; only its directory's sync failed. Once
    // more, and if that fails too the change is not known to last.
    const platform::fs::Status synced = platform::fs::SyncDirectory(platform::fs::DirectoryOf(target.file));
    if (!synced.ok()) {
      throw std::runtime_error(target.file + " holds the new key but may not keep it after a crash (" +
                               synced.message() + ")");
    }
  }
  if (const platform::fs::Status group = platform::fs::KeepGroup(target.file, target.like); !group.ok()) {
    std::cerr << "quenlor: rekey: " << group.message() << "\n";
  }
  return true;
}

// Removes the recovery file for good. Raises std::runtime_error.
void DropRecovery(const std::string& recovery) {
  const platform::fs::Status removed = platform::fs::RemoveFile(recovery);
  if (!removed.ok()) throw std::runtime_error(removed.message());
  SyncDirectoryOf(recovery);
}

// Sets the journal mode back to what it was before a rekey.
void RestoreJournalMode(const Target& target, std::string_view key, const std::string& mode) {
  if (mode != "wal") return;  // a rekey leaves the rollback journal, which was the mode then
  engines::SetSqlCipherJournal({target.database, platform::Secret(key), target.busy_timeout_ms},
                               engines::Journal::kWriteAhead);
}

// Finishes or rolls back a rekey that left its recovery file: whichever
// key opens the database is stored in the settings, the journal mode is set
// back and the file removed. Raises std::runtime_error when none opens it
// (the file is kept).
void FinishInterrupted(const Target& target) {
  const std::string recovery = target.Recovery();
  platform::fs::OpenFile file;
  platform::Secret text;
  platform::fs::Status read = platform::fs::OpenRegular(recovery, platform::fs::Links::kRefuse, file);
  if (read.ok()) read = platform::fs::ReadAll(file, recovery, platform::kMaxSettingsFileBytes, text);
  if (!read.ok()) throw std::runtime_error("an earlier rekey left " + recovery + ", which cannot be read: " + read.message());
  const Recovery r = ParseRecovery(text.view());
  std::string why;
  const std::vector<std::string_view> keys = {target.password.view(), r.new_password.view(), r.old_password.view()};
  const std::optional<size_t> opens = KeyThatOpens(target, keys, why);
  if (!opens) {
    throw std::runtime_error("an earlier rekey left " + recovery + ", and neither the key in force nor the keys in it "
                             "open the database (" + why + "); the file is kept: it may hold the only key");
  }
  if (*opens != 0) {
    std::string unchanged;
    if (!StorePassword(target, keys[*opens], unchanged)) {
      throw std::runtime_error("an earlier rekey left " + recovery + "; the key it holds could not be stored in " +
                               target.file + " (" + unchanged + "); the file is kept");
    }
  }
  // A file of an earlier version does not say; that version kept every
  // database it rekeyed in WAL mode.
  RestoreJournalMode(target, keys[*opens], r.journal_mode.empty() ? "wal" : r.journal_mode);
  DropRecovery(recovery);
  std::cout << "an unfinished rekey was " << (*opens == 0 ? "rolled back" : "finished") << ": " << target.file
            << " holds the key that opens " << target.database << "\n";
}

// Fails unless the database's file system has room for the rewrite.
void CheckSpace(const Target& target) {
  uint64_t needed = kSpaceMargin;
  for (const char* suffix : {"", "-wal"}) {
    platform::fs::OpenFile file;
    if (platform::fs::OpenRegular(target.database + suffix, platform::fs::Links::kFollow, file).ok()) {
      needed += static_cast<uint64_t>(file.st.st_size);
    }
  }
  uint64_t free = 0;
  const platform::fs::Status asked = platform::fs::FreeBytes(platform::fs::DirectoryOf(target.database), free);
  if (!asked.ok()) throw std::runtime_error(asked.message());
  if (free < needed) {
    throw std::runtime_error("the file system of " + target.database + " has " + std::to_string(free >> 10) +
                             " KiB free; the rewrite needs about " + std::to_string(needed >> 10) +
                             " KiB; nothing was changed");
  }
}

void Rekey(const Target& target) {
  CheckSpace(target);
  const std::string recovery = target.Recovery();
  Recovery r;
  r.old_password = target.password.Copy();
  r.new_password = GenerateDatabasePassword();
  r.journal_mode =
      engines::SqlCipherJournal({target.database, target.password.Copy(),
                                 target.busy_timeout_ms}) == engines::Journal::kWriteAhead
          ? "wal"
          : "delete";
  const platform::fs::Status saved =
      platform::fs::ReplaceFile(recovery, RecoveryText(r).view(), 0600, platform::fs::Replace::kOnlyIfAbsent);
  if (!saved.ok()) {
    // Unless another rekey's file was in the way, a file that took the name
    // (its directory's sync failed) names keys the database never had.
    if (saved.error_number() != EEXIST) (void)platform::fs::RemoveFile(recovery);
    throw std::runtime_error("cannot keep the keys safe first (" + saved.message() + "); nothing was changed");
  }
  std::string rekey_failure;
  std::string mode = r.journal_mode;
  try {
    mode = engines::RekeySqlCipher(
        {target.database, target.password.Copy(), target.busy_timeout_ms}, r.new_password.view());
  } catch (const std::exception& e) {
    rekey_failure = e.what();
  }
  if (mode != "wal") mode = "delete";
  std::string why;
  const std::optional<size_t> opens =
      KeyThatOpens(target, {r.new_password.view(), r.old_password.view()}, why);
  if (!opens) {
    throw std::runtime_error("the key change failed (" + (rekey_failure.empty() ? why : rekey_failure) +
                             "), and neither key opens the database now; both are kept in " + recovery +
                             ": run `quenlor rekey` again once the cause is mended");
  }
  if (*opens == 1) {
    RestoreJournalMode(target, r.old_password.view(), mode);
    DropRecovery(recovery);
    throw std::runtime_error("the key change did not take (" + (rekey_failure.empty() ? why : rekey_failure) +
                             "); the database keeps its password");
  }
  std::string unchanged;
  if (!StorePassword(target, r.new_password.view(), unchanged)) {
    // The settings still give the old key: give it back to the database.
    std::string back_failure;
    try {
      (void)engines::RekeySqlCipher(
          {target.database, r.new_password.Copy(), target.busy_timeout_ms}, r.old_password.view());
    } catch (const std::exception& e) {
      back_failure = e.what();
    }
    std::string again;
    const std::optional<size_t> now =
        KeyThatOpens(target, {r.old_password.view(), r.new_password.view()}, again);
    if (now && *now == 0) {
      RestoreJournalMode(target, r.old_password.view(), mode);
      DropRecovery(recovery);
      throw std::runtime_error(unchanged + "; the database keeps its old password");
    }
    throw std::runtime_error(unchanged + "; the database could not be given its old password back (" +
                             (back_failure.empty() ? again : back_failure) + "): its key is kept in " + recovery +
                             "; run `quenlor rekey` again once the cause is mended, which stores it");
  }
  RestoreJournalMode(target, r.new_password.view(), mode);
  try {
    DropRecovery(recovery);
  } catch (const std::exception& e) {
    // Everything is in place; the next rekey removes the file.
    std::cerr << "quenlor: rekey: " << recovery << " could not be removed (" << e.what()
              << "); the next `quenlor rekey` removes it\n";
  }
  std::cout << "the database " << target.database << " has a new raw key, stored in " << target.file << "\n";
}

void RunRekey() {
  try {
    std::optional<Target> target = Locate();
    if (!target) return;
    // Held to the end; the settings are read again under it.
    const platform::fs::FileLock lock = TakeMaintenanceLock("rekey");
    target = Locate();
    if (!target) return;
    // What killed writers of the settings or of the recovery file left
    // (each may hold a key).
    for (const std::string& written : {target->file, target->Recovery()}) {
      size_t stray = 0;
      if (const platform::fs::Status cleared = platform::fs::RemoveStrayTemporaries(written, stray); !cleared.ok()) {
        std::cerr << "quenlor: rekey: " << cleared.message() << "\n";
      }
    }
    platform::fs::FileId id;
    if (platform::fs::IdentifyRegular(target->Recovery(), id).code() != platform::fs::Code::kNotFound) {
      FinishInterrupted(*target);
      target = Locate();  // the settings may hold another key now
      if (!target) return;
    }
    Rekey(*target);
  } catch (const std::exception& e) {
    Fail(std::string("rekey: ") + e.what());
  }
}

}  // namespace

void AddRekeyCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "rekey",
      "Give the located database a fresh random 256-bit raw key (opening then needs no key "
      "derivation) and store it in place of the current password; refused while another "
      "process uses the database. An earlier rekey that was interrupted is finished or rolled "
      "back first");
  AddHelp(cmd, {"quenlor rekey", "quenlor --root /srv/q rekey"},
          "Exit codes: 0 the database has the new key and the settings hold it (checked by a fresh open "
          "and an integrity check); 1 refused or failed: the settings hold a key that opens the database, "
          "or the key is kept in <settings>.rekey, which the next rekey stores; 2 usage error.");
  cmd->callback([] { RunRekey(); });
}

}  // namespace quenlor::cli
