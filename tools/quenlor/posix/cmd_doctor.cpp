// `quenlor doctor`: runs the component's database lookup with an observer
// and says at which step, and why, it fails. The component itself stays
// silent about all of this; the doctor sees each step of the one lookup
// routine (Users::Impl::InitConnection), adds what the component does not
// say (owners and modes, file sizes, why a hive is refused), opens the
// database, and finally checks that a Users object created here agrees.
//
// Nothing it prints holds the database password: the connection text is
// shown with the password masked, and every line is scrubbed of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/data/connection_text.h"
#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_checks.h"
#include "platform/engines/postgres_engine.h"
#include "platform/engines/postgres_uri.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/secret/secret.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/doctor_report.h"
#include "tools/quenlor/group_access.h"

namespace quenlor::cli {

namespace {

constexpr char kMask[] = "********";
// How long the doctor waits for a lock held elsewhere before it reports it.
constexpr int kLockWaitMs = 1000;

using Status = DoctorStatus;
using Step = DoctorStep;

// The parameters the component would open a server session with: the
// URI, the password and the server rules of the settings in force.
engines::OpenParams ServerParams(const std::string& uri, const platform::Secret& password) {
  engines::OpenParams params{uri, password.Copy()};
  data::ConnectionSettings::InForce().ApplyTo(params);
  return params;
}

std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

const char* TypeName(platform::DWORD type) {
  switch (type) {
    case platform::REG_NONE: return "REG_NONE";
    case platform::REG_SZ: return "REG_SZ";
    case platform::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case platform::REG_BINARY: return "REG_BINARY";
    case platform::REG_DWORD: return "REG_DWORD";
    case platform::REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case platform::REG_LINK: return "REG_LINK";
    case platform::REG_MULTI_SZ: return "REG_MULTI_SZ";
    case platform::REG_QWORD: return "REG_QWORD";
  }
  return "an unknown type";
}

std::string RegistryError(platform::LONG code) {
  switch (code) {
    case platform::ERROR_FILE_NOT_FOUND: return "not found (error 2)";
    case platform::ERROR_ACCESS_DENIED: return "access denied (error 5)";
    case platform::ERROR_MORE_DATA:
      return "longer than the " + std::to_string(locator::kValueBuffer) + "-byte buffer (error 234)";
    default: return "error " + std::to_string(code);
  }
}

class Doctor : private locator::LookupObserver {
 public:
  // Runs the walk; returns true when a connection text results and the
  // database opens.
  bool Run() {
    // The component's own lookup, watched step by step; the doctor stops
    // listening at the first step it fails.
    Users::Impl lookup(std::string(), this);
    lookup.InitConnection();
    return !stopped_ && Finish(lookup.ConnString.view()) && !unfinished_rekey_;
  }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  bool Add(std::string name, Status status, std::string detail) {
    steps_.push_back({std::move(name), status, std::move(detail)});
    return status != Status::kFail;
  }

  // A data source as it may be shown: a server URI without its password.
  static std::string Shown(const std::string& data_source) {
    return engines::IsServerDataSource(data_source) ? engines::MaskServerUri(data_source, kMask) : data_source;
  }

  // Records a step; a failed one ends the walk.
  void Report(std::string name, Status status, std::string detail) {
    if (!Add(std::move(name), status, std::move(detail))) stopped_ = true;
  }

  void Settings(const platform::Settings& settings) override {
    read_from_ = settings.read_from;
    allow_unverified_server_ = settings.allow_unverified_server;
    system_directory_ = settings.system_directory;
    struct stat st {};
    if (const platform::fs::Status found = platform::fs::StatusOf(settings.root, platform::fs::Links::kFollow, st);
        !found.ok()) {
      return Report("machine root", Status::kFail, found.message());
    }
    if (!S_ISDIR(st.st_mode)) return Report("machine root", Status::kFail, settings.root + " is not a directory");
    if (const platform::fs::Status trust = platform::fs::CheckTrust(settings.root); !trust.ok()) {
      return Report("machine root", Status::kFail, trust.message() + "; the component locates no database");
    }
    Add("machine root", Status::kOk, settings.root);
    if (!CheckSettings(settings)) stopped_ = true;
    CheckUnfinishedRekey(settings);
  }

  // A rekey that was interrupted leaves its recovery file, which may hold
  // the only key that opens the database; the walk goes on (the database
  // step says whether the key in force opens it), but the doctor fails.
  void CheckUnfinishedRekey(const platform::Settings& settings) {
    if (settings.password_source.empty()) return;
    const std::string recovery = settings.password_source + ".rekey";
    platform::fs::FileId id;
    if (platform::fs::IdentifyRegular(recovery, id).code() == platform::fs::Code::kNotFound) return;
    unfinished_rekey_ = true;
    Add("rekey", Status::kFail,
        "an unfinished `quenlor rekey` left " + recovery +
            ", which holds the old and the new key (the database may open only with one of them); "
            "`quenlor rekey` finishes or rolls it back and removes the file");
  }

  void SystemDirectory(uint32_t length, const std::string& directory) override {
    if (stopped_) return;
    if (const platform::fs::Status trust = platform::fs::CheckTrust(system_directory_);
        !trust.ok() && trust.code() != platform::fs::Code::kNotFound) {
      return Report("system directory", Status::kFail, trust.message() + "; its locator is not read");
    }
    if (length == 0) return Report("system directory", Status::kFail, "no absolute system directory is configured");
    if (length >= locator::kSystemDirectoryBuffer) {
      return Report("system directory", Status::kFail,
                  "the path needs " + std::to_string(length) + " bytes; the component's " +
                      std::to_string(locator::kSystemDirectoryBuffer) + "-byte buffer cannot hold it");
    }
    Add("system directory", Status::kOk, directory);
  }

  void LocatorFile(const std::string& path, const platform::fs::Status& opened, int read_error) override {
    if (stopped_) return;
    struct stat st {};
    if (const platform::fs::Status found = platform::fs::StatusOf(path, platform::fs::Links::kFollow, st);
        !found.ok()) {
      return Report("locator file", Status::kFail,
                    found.message() + (found.error_number() == ENOENT
                                           ? " (create it with quenlor init or quenlor locator encode)"
                                           : ""));
    }
    if (!opened.ok()) return Report("locator file", Status::kFail, opened.message());
    if (read_error != 0) {
      return Report("locator file", Status::kFail, path + ": cannot be read: " + std::strerror(read_error));
    }
    const auto size = static_cast<long long>(st.st_size);
    if (size < static_cast<long long>(locator::kLocatorBytes)) {
      return Report("locator file", Status::kWarn,
                  path + " (" + std::to_string(size) + " bytes, short of " + std::to_string(locator::kLocatorBytes) +
                      ": the missing bytes read as zeros)");
    }
    Add("locator file", Status::kOk, path + " (" + std::to_string(size) + " bytes)");
  }

  void Record(int number, const encoding::Record& record, const std::u16string* text, const Error* error) override {
    if (stopped_) return;
    const char* name = number == 1 ? "sub key" : "value name";
    if (error != nullptr) {
      return Report(name, Status::kFail,
                  "record " + std::to_string(number) + " does not decode (its length element " +
                      std::to_string(record[0]) + " puts the key outside the record): " + error->description());
    }
    std::string shown = Printable(*text);
    if (text->empty()) shown = number == 1 ? "(empty: HKEY_LOCAL_MACHINE itself)" : "(empty: the key's default value)";
    Add(name, Status::kOk, shown);
  }

  void RegistryKey(const std::u16string& sub_key, platform::LONG result) override {
    if (stopped_) return;
    const std::string key_text = "HKEY_LOCAL_MACHINE\\" + Printable(sub_key);
    const std::string hive = platform::HiveFilePath(platform::HKEY_LOCAL_MACHINE);
    if (result != platform::ERROR_SUCCESS) {
      std::string why;
      platform::fs::OpenFile file;
      if (const platform::fs::Status refused = platform::OpenHiveFile(hive, file);
          result == platform::ERROR_ACCESS_DENIED && !refused.ok()) {
        why = " (" + refused.message() + ")";
      }
      return Report("registry key", Status::kFail, key_text + ": " + RegistryError(result) + " in " + hive + why);
    }
    Add("registry key", Status::kOk, key_text + " in " + hive);
  }

  void RegistryValue(const std::u16string& value_name, const locator::RegistryValueStep& step) override {
    if (stopped_) return;
    const std::string value_text = value_name.empty() ? "the default value" : "\"" + Printable(value_name) + "\"";
    if (step.result != platform::ERROR_SUCCESS) {
      std::string detail = value_text + ": " + RegistryError(step.result);
      if (step.result == platform::ERROR_MORE_DATA) detail += "; it needs " + std::to_string(step.size) + " bytes";
      return Report("registry value", Status::kFail, detail);
    }
    if (!step.terminated) {
      return Report("registry value", Status::kFail,
                  value_text + " (" + TypeName(step.type) + ") fills all " + std::to_string(locator::kValueBuffer) +
                      " bytes without a terminating NUL");
    }
    const std::string head = value_text + ", " + TypeName(step.type) + ", " + std::to_string(step.size) + " bytes";
    if (step.type == platform::REG_SZ) {
      // A password written into a server URI is masked like the settings one.
      const std::u16string shown = platform::Utf8ToUtf16(Shown(platform::Utf16ToUtf8(step.output)));
      return Report("registry value", step.output.empty() ? Status::kWarn : Status::kOk,
                  head + ": " + (step.output.empty() ? std::string("(empty path)") : Printable(shown)));
    }
    if (step.type == platform::REG_DWORD) {
      const std::string number = platform::Utf16ToUtf8(step.output);
      return Report("registry value", Status::kWarn,
                  head + ": the number " + number + " stands as the path; a REG_SZ path is expected");
    }
    Report("registry value", Status::kWarn, head + ": counts as found with an empty path; a REG_SZ path is expected");
  }

  void ConnectionText(const std::u16string& database_path, std::u16string_view /*text*/) override {
    if (stopped_) return;
    const platform::Secret16 masked = data::BuildJetConnectionText(
        platform::Utf8ToUtf16(Shown(platform::Utf16ToUtf8(database_path))), platform::Utf8ToUtf16(kMask));
    Add("connection text", Status::kOk, platform::Utf16ToUtf8(masked.view()));
  }

  // After a lookup that no step failed: the database, then the component's
  // agreement.
  bool Finish(std::u16string_view connection_text) {
    if (connection_text.empty()) {
      return Add("component", Status::kFail, "the lookup ended without a connection text (an unexpected error)");
    }
    const bool opened = OpenDatabase(connection_text);

    // A Users object created now must find the same.
    Users users;
    const std::u16string_view found = accounts::Maintenance::ConnectionText(users);
    if (found != connection_text) {
      return Add("component", Status::kFail,
                 found.empty() ? "a Users object created now located no database"
                               : "a Users object created now built a different connection text");
    }
    Add("component", Status::kOk, "a Users object created now builds the same connection text");
    if (opened) ReportCrowdedNames(connection_text);
    return opened;
  }

  // Duplicate names are legal, but a wrong password for one costs a
  // verification per active row that holds it.
  void ReportCrowdedNames(std::u16string_view connection_text) {
    constexpr size_t kShown = 10;
    std::vector<accounts::CrowdedName> crowded;
    try {
      crowded = accounts::CrowdedNames(connection_text);
    } catch (const Error& e) {
      Add("duplicate names", Status::kWarn, std::string("cannot count them: ") + e.description());
      return;
    }
    const std::string limit = std::to_string(accounts::kCrowdedNameRows);
    if (crowded.empty()) {
      Add("duplicate names", Status::kOk, "no name is held by more than " + limit + " active rows");
      return;
    }
    std::string detail;
    for (size_t i = 0; i < crowded.size() && i < kShown; ++i) {
      detail += (i ? "; \"" : "\"") + Printable(crowded[i].name) + "\" is held by " +
                std::to_string(crowded[i].rows) + " active rows";
    }
    if (crowded.size() > kShown) detail += "; and " + std::to_string(crowded.size() - kShown) + " more names";
    Add("duplicate names", Status::kWarn,
        detail + " (more than " + limit + "): a wrong password for such a name costs one verification per row");
  }

  bool unfinished_rekey_ = false;

  bool CheckSettings(const platform::Settings& settings) {
    if (!settings.lookup_refused.empty()) {
      return Add("settings", Status::kFail,
                 settings.lookup_refused + "; nothing in it is used, so the component locates no database");
    }
    std::string detail;
    Status status = Status::kOk;
    if (settings.settings_file_found) {
      struct stat st {};
      detail = settings.settings_path;
      if (platform::fs::StatusOf(settings.settings_path, platform::fs::Links::kFollow, st).ok()) {
        detail += " (mode " + Octal(st.st_mode) + ")";
      }
    } else {
      detail = settings.settings_path + " not found; defaults in force";
      status = Status::kWarn;
    }
    if (!platform::IsKnownCodePage(settings.code_page)) {
      return Add("settings", Status::kFail, detail + "; unknown code page " + settings.code_page);
    }
    // A line the settings reader did not take (a misspelt name, an unknown
    // code page) leaves a default in force without a word: name each one.
    if (!settings.problems.empty()) {
      std::string lines;
      for (const std::string& problem : settings.problems) lines += "; " + problem;
      return Add("settings", Status::kFail, detail + lines);
    }
    detail += "; code page " + settings.code_page + "; busy timeout " + std::to_string(settings.busy_timeout_ms) + " ms";
    if (settings.read_from != platform::Settings::ReadFrom::kPrimary) {
      detail += settings.read_from == platform::Settings::ReadFrom::kStandby ? "; logins read from a standby"
                                                                            : "; logins read from any server";
    }
    switch (settings.password_state) {
      case platform::Settings::PasswordState::kSet:
        detail += "; database password set";
        if (!settings.password_source.empty()) detail += " (from " + settings.password_source + ")";
        break;
      case platform::Settings::PasswordState::kAbsent:
        detail += "; no database password set (the empty password is used)";
        status = Status::kWarn;
        break;
      case platform::Settings::PasswordState::kRefused:
        return Add("settings", Status::kFail,
                   detail + "; the database password is refused, so the component locates no database: " +
                       (settings.problem.empty() ? std::string("others may read its file") : settings.problem));
    }
    return Add("settings", status, detail);
  }

  // Opens the database the way the data layer will: from the data source and
  // password that the connection text parses back to.
  bool OpenDatabase(std::u16string_view connection_text) {
    std::string failure;
    std::optional<DoctorDatabase> database = DoctorDatabaseOf(connection_text, failure);
    if (!database) return Add("database", Status::kFail, failure);
    const std::string& data_source = database->data_source;
    platform::Secret password = std::move(database->password);
    if (engines::IsServerDataSource(data_source)) return CheckServer(data_source, std::move(password));
    // What kind of key it is, told without showing any of it.
    const bool raw_key = engines::IsSqlCipherRawKey(password.view());
    const bool passphrase = !raw_key && !password.empty();
    platform::Secret journal_password = password.Copy();
    std::string problem;
    std::unique_ptr<engines::Connection> connection;
    try {
      connection = engines::Open(engines::OpenParams{.data_source = data_source,
                                                     .password = std::move(password),
                                                     .busy_timeout_ms = kLockWaitMs,
                                                     .table = &accounts::AccountTable()});
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (!connection && IsLegacyFile(data_source)) {
      return Add("database", Status::kFail,
                 data_source + " is a legacy Jet database (.mdb), which the component no longer opens; " +
                     "make a new database with `quenlor init` and bring the accounts over with " +
                     "`quenlor import-mdb " + data_source + "`");
    }
    if (!connection) return Add("database", Status::kFail, data_source + " does not open: " + problem);
    Add("database", Status::kOk, data_source + " opens");
    AddKeyForm(raw_key, passphrase);
    if (!ReportDatabaseFiles(data_source, std::move(journal_password))) return false;
    if (::access(data_source.c_str(), W_OK) != 0 && errno == EACCES) {
      return Add("write lock", Status::kOk,
                 "the database is read-only for this user: logins and listings work, changes are refused");
    }
    // Readers pass a writer's lock, so a database that opens may still
    // refuse every change: take the write lock and give it back at once.
    try {
      connection->Begin();
      connection->Rollback();
    } catch (const std::exception& e) {
      return Add("write lock", Status::kFail, std::string(e.what()) + "; changes wait for it and then fail");
    }
    return Add("write lock", Status::kOk, "no other process holds the database's write lock");
  }

  // The database file and its companions (-journal, -wal, -shm): SQLite
  // gives each companion the database's owner and mode when it makes one, so
  // one that differs was made otherwise and locks readers or writers out, or
  // lets others in. A database its group may read needs the rollback
  // journal: in WAL mode every reader must write the -shm file.
  bool ReportDatabaseFiles(const std::string& data_source, platform::Secret password) {
    struct stat db {};
    if (!platform::fs::StatusOf(data_source, platform::fs::Links::kFollow, db).ok()) {
      return Add("database files", Status::kFail, "cannot read the owner and mode of " + data_source);
    }
    auto describe = [](const struct stat& st) {
      return UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " " + Octal(st.st_mode);
    };
    std::string detail = data_source + " " + describe(db);
    if ((db.st_mode & S_IWOTH) != 0) {
      return Add("database files", Status::kFail, detail + ": others can write the database (chmod o-w)");
    }
    std::string mismatch;  // the first companion that differs
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const std::string path = data_source + suffix;
      struct stat st {};
      if (!platform::fs::StatusOf(path, platform::fs::Links::kRefuse, st).ok()) continue;
      if (!S_ISREG(st.st_mode)) {
        return Add("database files", Status::kFail, path + " is not a regular file; the engine cannot use it");
      }
      if (st.st_uid != db.st_uid || st.st_gid != db.st_gid || (st.st_mode & 07777) != (db.st_mode & 07777)) {
        if (mismatch.empty()) {
          mismatch = path + " is " + describe(st) + ", the database " + describe(db) +
                     ": those who may use the database may be refused it, or others let in; give it the "
                     "database's owner, group and mode (chown, chmod)";
        }
        continue;
      }
      detail += std::string(", ") + suffix + " alike";
    }
    engines::Journal journal = engines::Journal::kWriteAhead;
    try {
      journal = engines::SqlCipherJournal(
          engines::OpenParams{.data_source = data_source, .password = std::move(password), .busy_timeout_ms = 0});
    } catch (const std::exception& e) {
      return Add("database files", Status::kWarn, detail + "; the journal mode cannot be read: " + e.what());
    }
    detail += journal == engines::Journal::kRollback ? "; rollback journal" : "; write-ahead log";
    std::string shared;  // a group that may read a database it cannot open
    if (journal == engines::Journal::kWriteAhead && (db.st_mode & S_IRGRP) != 0) {
      const std::string group = GroupName(db.st_gid);
      shared = "the group " + group + " may read the database, but a reader of a write-ahead log must write " +
               "its -shm file, so its members cannot open it; `quenlor group " + group +
               "` gives it the rollback journal";
    }
    if (!mismatch.empty()) {
      return Add("database files", Status::kFail, mismatch + (shared.empty() ? "" : "; " + shared));
    }
    if (!shared.empty()) return Add("database files", Status::kWarn, detail + ": " + shared);
    return Add("database files", Status::kOk, detail);
  }

  // Whether opening pays a key derivation: a passphrase costs SQLCipher's
  // PBKDF2 (some 20 ms) on every new connection, in every new process.
  void AddKeyForm(bool raw_key, bool passphrase) {
    if (raw_key) {
      Add("database key", Status::kOk, "a raw key: opening needs no key derivation");
    } else if (passphrase) {
      Add("database key", Status::kOk,
          "a passphrase: every open derives the key from it (some 20 ms); `quenlor rekey` gives the database a "
          "random raw key instead");
    } else {
      Add("database key", Status::kWarn, "none: the database file is not encrypted");
    }
  }

  static bool IsLegacyFile(const std::string& path) {
    try {
      return engines::IsLegacyJetFile(path);
    } catch (const std::exception&) {
      return false;
    }
  }

  // A server deployment: reachability, login and the account table, each
  // its own step, so that "server down" and "password refused" read apart.
  bool CheckServer(const std::string& data_source, const platform::Secret& password) {
    const std::string uri = Shown(data_source);
    if (!engines::ServerUriSecrets(data_source).empty()) {
      Add("server URI", Status::kWarn,
          "the URI carries a password of its own; it belongs in quenlor.conf (DatabasePassword)");
    }
    // Whoever answers at an address nobody vouches for must not get the
    // password.
    const std::string transport = engines::ServerTransportProblem(data_source);
    if (transport.empty()) {
      Add("server identity", Status::kOk, "every host of the URI must prove who it is before it gets the password");
    } else if (allow_unverified_server_) {
      Add("server identity", Status::kWarn,
          transport + "; the password is sent anyway, because the settings say AllowUnverifiedServer = yes (unsafe)");
    } else {
      return Add("server identity", Status::kFail,
                 transport + "; the component sends no password there (AllowUnverifiedServer = yes in the "
                             "settings would, unsafely)");
    }
    const engines::ServerCheck check =
        engines::CheckPostgresServer(ServerParams(data_source, password), accounts::AccountTable());
    using Outcome = engines::ServerCheckOutcome;
    const std::string timeout = std::to_string(engines::kPostgresConnectTimeoutSeconds);
    switch (check.outcome) {
      case Outcome::kUnreachable:
        return Add("server", Status::kFail, "nothing answers at " + uri + " (is the server down?): " + check.detail);
      case Outcome::kTimedOut:
        return Add("server", Status::kFail, "no answer from " + uri + " within the connect timeout (at most " +
                                                timeout + " s): " + check.detail);
      case Outcome::kFailed:
        if (check.user.empty()) return Add("server", Status::kFail, uri + ": " + check.detail);
        break;
      default:
        break;
    }
    Add("server", Status::kOk, uri + " answers");
    if (check.outcome == Outcome::kLoginRefused) {
      return Add("login", Status::kFail,
                 "the server refused the login (the DatabasePassword in the settings, or the role): " + check.detail);
    }
    if (check.outcome == Outcome::kNoDatabase) return Add("login", Status::kFail, check.detail);
    Add("login", Status::kOk,
        "role " + check.user + " logged in to database " + check.database + " (server " + check.server_version + ")");
    switch (check.outcome) {
      case Outcome::kTableMissing:
        return Add("account table", Status::kFail, check.detail + " (create it with quenlor init --force)");
      case Outcome::kColumnsMissing: {
        std::string missing;
        for (const std::string& column : check.missing_columns) missing += (missing.empty() ? "" : ", ") + column;
        return Add("account table", Status::kFail, accounts::AccountTable().name + " lacks the columns " + missing);
      }
      case Outcome::kFailed:
        return Add("account table", Status::kFail, check.detail);
      default:
        Add("account table", Status::kOk,
            "UcAccount (schema " + check.table_schema + ", owner " + check.table_owner +
                ") has every column the component reads");
        // The owner of the table decides what the logins read.
        if (check.table_owner != check.user && check.table_owner != check.database_owner) {
          Add("account table owner", Status::kWarn,
              "the table is owned by " + check.table_owner + ", neither the connecting role " + check.user +
                  " nor the database's owner " + check.database_owner + ": that role decides which accounts exist");
        }
        return ReportHosts(data_source, password);
    }
  }

  // Each server of the URI: reachable, primary or standby, a standby's lag;
  // then whether a failover can lose acknowledged writes. Warnings only, but
  // for no primary at all while logins read from the primary: then nothing
  // works.
  bool ReportHosts(const std::string& uri, const platform::Secret& password) {
    constexpr double kLagWarnSeconds = 5;
    const bool reads_standbys = read_from_ != platform::Settings::ReadFrom::kPrimary;
    const std::vector<engines::HostCheck> hosts =
        engines::CheckPostgresHosts(ServerParams(uri, password));
    const engines::HostCheck* primary = nullptr;
    for (const engines::HostCheck& host : hosts) {
      const std::string name = "host " + host.server;
      if (!host.reachable) {
        Add(name, Status::kWarn, "unreachable: " + host.detail);
        continue;
      }
      if (!host.standby) {
        if (primary == nullptr) primary = &host;
        Add(name, Status::kOk, "primary, " + std::to_string(host.standbys_connected) + " standby(s) streaming");
        continue;
      }
      if (host.lag_seconds < 0) {
        Add(name, reads_standbys ? Status::kWarn : Status::kOk, "standby, replay lag unknown");
        continue;
      }
      char lag[32];
      std::snprintf(lag, sizeof lag, "%.1f s", host.lag_seconds);
      const bool lags = host.lag_seconds > kLagWarnSeconds;
      Add(name, lags && reads_standbys ? Status::kWarn : Status::kOk,
          std::string("standby, replay lag ") + lag +
              (lags && reads_standbys ? "; ReadFrom lets logins read there and see changes that late" : ""));
    }
    if (primary == nullptr) {
      return Add("replication", reads_standbys ? Status::kWarn : Status::kFail,
                 reads_standbys ? "no primary answers: writes fail until one does"
                                : "no primary answers: writes and logins (ReadFrom = primary) fail until one does");
    }
    const std::string& names = primary->synchronous_standby_names;
    const std::string& commit = primary->synchronous_commit;
    const std::string setup = "synchronous_standby_names = '" + names + "', synchronous_commit = " + commit;
    if (hosts.size() == 1 && primary->standbys_connected == 0) {
      Add("replication", Status::kOk, "a single server (" + setup + "); nothing to fail over to");
      return true;
    }
    const bool waits = !names.empty() && commit != "off" && commit != "local";
    if (!waits) {
      Add("replication", Status::kWarn,
          setup + ": commits do not wait for a standby, so writes acknowledged just before a failover can be lost");
      return true;
    }
    if (primary->standbys_connected == 0) {
      Add("replication", Status::kWarn,
          setup + ", but no standby streams: each write waits for one up to the statement timeout");
      return true;
    }
    return Add("replication", Status::kOk, setup + ": each commit waits for a synchronous standby");
  }

  bool allow_unverified_server_ = false;
  platform::Settings::ReadFrom read_from_ = platform::Settings::ReadFrom::kPrimary;
  std::string system_directory_;       // as the settings name it, for its trust check
  bool stopped_ = false;               // a step failed: the walk says no more
  std::vector<Step> steps_;
};

}  // namespace

void AddDoctorCommand(CLI::App& app) { AddDoctorSubcommand<Doctor>(app, {"quenlor doctor", "quenlor --root /srv/q doctor --json"}); }

}  // namespace quenlor::cli
