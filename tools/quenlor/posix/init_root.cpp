#include "tools/quenlor/init_root.h"

#include <fcntl.h>
#include <grp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"
#include "tools/quenlor/group_access.h"

namespace quenlor::cli {

namespace {

namespace fs = std::filesystem;

// Where a new root at the default place (/etc/quenlor) keeps its database.
constexpr char kDefaultDataDirectory[] = "/var/lib/quenlor";


[[noreturn]] void Raise(const std::string& message) { throw std::runtime_error(message); }

std::string ErrnoText(int error) { return std::strerror(error); }

// True when something (a file, a directory, a dangling link) sits at path.
bool Exists(const std::string& path) {
  struct stat st {};
  return platform::fs::StatusOf(path, platform::fs::Links::kRefuse, st).ok();
}

// The directories one run of init has made, so that a run that fails or
// refuses removes them again and leaves the place as it found it.
class MadeDirectories {
 public:
  // Makes path and the missing directories above it (those 0755).
  void Make(const std::string& path, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && parent != fs::path(path)) Make(parent.string(), 0755);
    if (::mkdir(path.c_str(), mode) == 0) {
      made_.push_back(path);
    } else if (errno != EEXIST) {
      Raise("cannot create the directory " + path + ": " + ErrnoText(errno));
    }
    if (!fs::is_directory(path, ec)) Raise(path + " exists and is not a directory");
  }
  // Removes what Make made, the deepest first; a directory that is no
  // longer empty is kept.
  void Undo() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    made_.clear();
  }

 private:
  std::vector<std::string> made_;
};

// The lookup trusts the machine root itself but checks nothing above it, so
// init makes no root where others could rename it away and put their own in
// its place, and sets up no existing root that the lookup would refuse.
void CheckRootPlace(const std::string& root) {
  struct stat st {};
  auto found = [&st](const std::string& path) {
    return platform::fs::StatusOf(path, platform::fs::Links::kFollow, st).ok();
  };
  if (found(root)) {
    const platform::fs::Status trust = platform::fs::CheckTrust(root, st);
    if (!trust.ok())
      Raise("the machine root " + trust.message() + "; the component would not use it");
    return;
  }
  // The nearest directory that exists is the one the new root goes into.
  std::string parent = root;
  do {
    parent = platform::fs::DirectoryOf(parent);
  } while (parent != "/" && parent != "." && !found(parent));
  if (found(parent) && (st.st_mode & S_IWOTH) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Raise("will not create the machine root " + root + " in " + parent + " (mode " + mode +
          "): others can write that directory, so they could replace the root; choose a place they "
          "cannot write");
  }
}

void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)platform::fs::RemoveFile(path + suffix);
}

// Opens what `path` names itself, never through a link, for a change of
// owner or mode; -1 when it is not there.
int OpenNoFollow(const std::string& path, bool directory) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
}

void GiveFileToGroup(const std::string& path, gid_t gid, bool must_exist) {
  const int fd = OpenNoFollow(path, false);
  if (fd < 0) {
    if (errno == ENOENT && !must_exist) return;
    Raise("cannot open " + path + ": " + ErrnoText(errno));
  }
  const bool done = ::fchown(fd, static_cast<uid_t>(-1), gid) == 0 && ::fchmod(fd, 0640) == 0;
  const int error = errno;
  ::close(fd);
  if (!done) Raise("cannot give " + path + " to the group: " + ErrnoText(error));
}

// Lets the members of gid search a directory they cannot search yet.
void OpenDirectoryToGroup(const std::string& path, gid_t gid) {
  const int fd = OpenNoFollow(path, true);
  if (fd < 0) Raise("cannot open the directory " + path + ": " + ErrnoText(errno));
  struct stat st {};
  bool done = ::fstat(fd, &st) == 0;
  const bool searchable = (st.st_mode & S_IXOTH) != 0 || (st.st_gid == gid && (st.st_mode & S_IXGRP) != 0);
  if (done && !searchable) {
    done = ::fchown(fd, static_cast<uid_t>(-1), gid) == 0 &&
           ::fchmod(fd, (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP)) | S_IRGRP | S_IXGRP) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (!done) Raise("cannot let the group search " + path + ": " + ErrnoText(error));
}

// Settings text as init writes it.
std::string SettingsText(std::string_view password, bool allow_unverified_server) {
  std::string text =
      "# Quenlor machine settings. This file holds the database password: keep it\n"
      "# readable by its owner only (a service group may be given read access).\n";
  text.reserve(text.size() + password.size() + 256);  // one buffer: no stray copy of the password
  text += "DatabasePassword = ";
  text += password;
  text += "\n";
  text += "CodePage = UTF-8\n";
  if (allow_unverified_server) {
    text +=
        "# Unsafe: the password goes to whichever server answers, proven or not.\n"
        "AllowUnverifiedServer = yes\n";
  }
  return text;
}

// A password must survive the settings syntax unchanged.
void CheckPasswordFitsSettings(std::string_view password) {
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    Raise("the database password cannot contain a line break or a NUL character");
  }
  platform::Settings parsed;
  std::string error;
  std::string text = SettingsText(password, false);
  const bool ok = platform::ParseSettingsText(text, parsed, &error);
  const bool same = ok && parsed.password_state == platform::Settings::PasswordState::kSet &&
                    parsed.DatabasePassword() == password;
  sodium_memzero(text.data(), text.size());
  if (!same) {
    Raise(
        "the database password cannot be stored in the settings file as it is (leading or "
        "trailing spaces, or a comment character); choose another");
  }
}

// Writes the settings file so that it is never readable by others: the
// content goes to a new file created 0600 beside it, which then takes the
// final name (without force, only if that name is still free), and the
// directory is synced.
void WriteSettingsFile(const std::string& path, std::string_view password, bool allow_unverified_server,
                       bool replace) {
  std::string text = SettingsText(password, allow_unverified_server);
  const platform::fs::Status written = platform::fs::ReplaceFile(
      path, text, 0600,
      replace ? platform::fs::Replace::kAlways : platform::fs::Replace::kOnlyIfAbsent);
  sodium_memzero(text.data(), text.size());
  if (!written.ok()) Raise("cannot write the settings file: " + written.message());
}

// The root and the places init writes under it, resolved before anything
// is touched.
InitResult PlanRoot(const InitOptions& options) {
  InitResult result;
  std::error_code ec;
  const std::string given_root = options.root.empty() ? platform::MachineRoot() : options.root;
  if (given_root.empty()) Raise("no machine root given");
  result.root = fs::absolute(given_root, ec).lexically_normal().string();
  if (ec) Raise("cannot resolve the machine root " + given_root + ": " + ec.message());
  while (result.root.size() > 1 && result.root.back() == '/') result.root.pop_back();
  result.settings_path = result.root + "/quenlor.conf";
  result.locator_path = locator::LocatorPath(result.root + "/system32");
  result.hive_path = result.root + "/registry/HKEY_LOCAL_MACHINE.reg";
  return result;
}

// Refuses, before anything is written, what init must not set up: a group
// for a server database, a server
// URI holding a password or letting an unproven server have it, a server
// without the password of its role, a given password that is too short.
void CheckGivenOptions(const InitOptions& options, bool server) {
  if (server && !options.group.empty()) {
    Raise(
        "--group is for an embedded database; a service of a server deployment needs a role of its own "
        "that may only read the account table, in a machine root of its own");
  }
  if (server) CheckServerOptions(options);
  CheckGivenPasswordLength(options);
}

// The database as the registry value will name it: the default file under
// the root, a server URI as given, or a path made absolute.
std::string DatabaseOf(const InitOptions& options, const std::string& root, bool server) {
  if (options.database.empty()) {
    // A new root at the system's default place keeps its database where
    // the filesystem hierarchy puts variable data; one set up before, whose
    // database is in its data/, keeps it there.
    const std::string in_root = root + "/data/accounts.db";
    if (root == platform::kDefaultMachineRoot && !Exists(in_root)) return std::string(kDefaultDataDirectory) + "/accounts.db";
    return in_root;
  }
  if (server) return options.database;
  std::error_code ec;
  std::string database = fs::absolute(options.database, ec).lexically_normal().string();
  if (ec) Raise("cannot resolve the database path " + options.database + ": " + ec.message());
  return database;
}

// The texts the locator and the registry value hold, checked against what
// the component can read back.
struct RegistryTexts {
  std::u16string sub_key, value_name, database;
};

RegistryTexts RegistryTextsOf(const InitOptions& options, const std::string& database) {
  RegistryTexts texts{platform::Utf8ToUtf16(options.sub_key), platform::Utf8ToUtf16(options.value_name),
                      platform::Utf8ToUtf16(database)};
  if (texts.sub_key.size() > encoding::kRecordMaxText || texts.value_name.size() > encoding::kRecordMaxText) {
    Raise("the sub key and the value name must each be at most 1022 UTF-16 code units");
  }
  // The component reads the value through a 1024-byte buffer that must keep
  // a terminating NUL.
  if (platform::ToCodePage(texts.database, "UTF-8").size() > 1023) {
    Raise("the database path is longer than the 1023 bytes the registry value may hold");
  }
  return texts;
}

// Keeps an existing database file when the given password opens it (with
// --force), else creates the database. Sets result.database_created for a
// new file (a server table is never removed again).
void PrepareDatabase(const InitOptions& options, bool server, const platform::Secret& password,
                     MadeDirectories& directories, InitResult& result) {
  engines::OpenParams params{result.database, password.Copy()};
  data::ConnectionSettings::InForce().ApplyTo(params);
  if (!server && Exists(result.database)) {
    if (!options.force) {
      Raise("the database " + result.database + " already exists; use --force to keep it");
    }
    if (!options.password) {
      Raise("the database " + result.database +
            " already exists; give its password with --password-stdin to keep it");
    }
    try {
      engines::Open(params);
    } catch (const std::exception& e) {
      Raise("the existing database " + result.database +
            " does not open with that password: " + e.what());
    }
    if (!options.group.empty()) {
      try {
        engines::SetSqlCipherJournal(params, engines::Journal::kRollback);
      } catch (const std::exception& e) {
        Raise(std::string("cannot give the existing database the rollback journal a group needs: ") + e.what());
      }
    }
    return;
  }
  if (!server) directories.Make(fs::path(result.database).parent_path().string(), 0750);
  try {
    engines::CreateDatabase(params, accounts::AccountDdl(),
                            options.group.empty() ? engines::Journal::kWriteAhead : engines::Journal::kRollback);
  } catch (const std::exception& e) {
    Raise("cannot create the database " + result.database + ": " + e.what());
  }
  result.database_created = !server;
}

// How far WriteLookup got, for undoing it.
struct LookupWritten {
  bool settings = false;
  bool locator = false;
};

// The settings, the locator and the registry value, in that order, so that
// each names only what is already there.
void WriteLookup(const InitOptions& options, const RegistryTexts& texts, const platform::Secret& password,
                 const InitResult& result, LookupWritten& written) {
  WriteSettingsFile(result.settings_path, password.view(), options.allow_unverified_server, options.force);
  written.settings = true;
  try {
    locator::WriteLocatorFile(result.locator_path, texts.sub_key, texts.value_name);
  } catch (const std::exception& e) {
    Raise("cannot write the locator file " + result.locator_path + ": " + e.what());
  }
  written.locator = true;
  try {
    platform::ModifyHiveFile(result.hive_path, platform::HKEY_LOCAL_MACHINE, [&](platform::Hive& hive) {
      hive.SetString(texts.sub_key, texts.value_name, texts.database);
    });
  } catch (const std::exception& e) {
    Raise("cannot write the registry value into " + result.hive_path + ": " + e.what());
  }
}

}  // namespace

gid_t ResolveGroup(const std::string& group) {
  if (group.empty()) Raise("no group given");
  if (group.find_first_not_of("0123456789") == std::string::npos && group.size() <= 9) {
    return static_cast<gid_t>(std::stoul(group));
  }
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  const int error = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) Raise("cannot look up the group " + group + ": " + ErrnoText(error));
  if (found == nullptr) Raise("no group named " + group + " (create it first, for example with groupadd)");
  return found->gr_gid;
}

void ShareWithGroup(const std::string& root, const std::string& settings_path, const std::string& database,
                    gid_t gid) {
  OpenDirectoryToGroup(root, gid);
  OpenDirectoryToGroup(fs::path(database).parent_path().string(), gid);
  GiveFileToGroup(settings_path, gid, true);
  GiveFileToGroup(database, gid, true);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) GiveFileToGroup(database + suffix, gid, false);
}

InitResult InitMachineRoot(const InitOptions& options) {
  InitResult result = PlanRoot(options);
  const bool server = engines::IsServerDataSource(options.database);
  CheckGivenOptions(options, server);
  result.database = DatabaseOf(options, result.root, server);
  const RegistryTexts texts = RegistryTextsOf(options, result.database);

  const bool had_settings = Exists(result.settings_path);
  const bool had_locator = Exists(result.locator_path);
  if ((had_settings || had_locator) && !options.force) {
    Raise("a machine root already exists at " + result.root + " (" +
          (had_settings ? result.settings_path : result.locator_path) +
          "); use --force to set it up again");
  }

  platform::Secret password = InitPassword(options, result);
  CheckPasswordFitsSettings(password.view());

  const std::optional<gid_t> group =
      options.group.empty() ? std::nullopt : std::optional<gid_t>(ResolveGroup(options.group));

  CheckRootPlace(result.root);
  MadeDirectories directories;
  LookupWritten written;
  try {
    directories.Make(result.root, 0755);
    directories.Make(platform::fs::DirectoryOf(result.locator_path), 0755);
    directories.Make(platform::fs::DirectoryOf(result.hive_path), 0755);

    // 1. The database, then 2. the settings, 3. the locator and 4. the
    // registry value, in that order.
    PrepareDatabase(options, server, password, directories, result);
    WriteLookup(options, texts, password, result, written);
    if (group) ShareWithGroup(result.root, result.settings_path, result.database, *group);
  } catch (...) {
    // Undo what this run created, so that a refusal changes nothing and a
    // retry starts from the same place.
    if (written.locator && !had_locator) (void)platform::fs::RemoveFile(result.locator_path);
    if (written.settings && !had_settings) (void)platform::fs::RemoveFile(result.settings_path);
    if (result.database_created) RemoveDatabaseFiles(result.database);
    directories.Undo();
    throw;
  }
  return result;
}

}  // namespace quenlor::cli
