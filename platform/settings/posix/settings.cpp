// Machine settings on POSIX systems: the machine root, reading quenlor.conf
// and the optional password file.
//
// LoadSettings is on the path of every Users creation and every narrow
// registry call, so the result is cached, keyed by the environment and the
// stamps of the files it read (see file_stamp.h); a changed, replaced,
// removed or re-permissioned file is read again.
#include "platform/settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/settings/environment.h"
#include "platform/settings/file_stamp.h"
#include "platform/settings/protected_password.h"
#include "platform/settings/settings_backend.h"

namespace quenlor::platform {

const char kDefaultMachineRoot[] = "/etc/quenlor";

namespace {

constexpr const char* kDefaultRoot = kDefaultMachineRoot;
constexpr char kPasswordFileVariable[] = "QUENLOR_DATABASE_PASSWORD_FILE";

std::string ModeText(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// The settings file of a machine root.
std::string SettingsPathUnder(const std::string& root) {
  return root == "/" ? "/quenlor.conf" : root + "/quenlor.conf";
}

std::string PasswordFileFromEnvironment() {
  if (ScopedRoot() != nullptr) return std::string();
  return GetEnvironment(kPasswordFileVariable).value_or(std::string());
}

// Opens, checks and reads one file of the settings into wiped storage (it
// may hold the password); on failure returns the reason. `stamp` is that of the opened file, or holds the open's errno.
fs::Status ReadSettingsFile(const std::string& path, fs::Links links, mode_t forbidden,
                            Secret& bytes, FileStamp& stamp) {
  fs::OpenFile file;
  fs::Status status = fs::OpenRegular(path, links, file);
  if (!status.ok()) {
    stamp = FileStamp();
    stamp.error = status.error_number();
    return status;
  }
  stamp = FileStamp::FromStat(file.st);
  status = fs::CheckTrust(path, file.st, forbidden);
  if (!status.ok()) return status;
  return fs::ReadAll(file, path, kMaxSettingsFileBytes, bytes);
}

Settings ReadSettings(const std::string& root, const std::string& password_file,
                      FileStamp& settings_stamp, FileStamp& password_stamp) {
  Settings s;
  s.root = root;
  s.settings_path = SettingsPathUnder(root);
  s.system_directory = UnderRoot(root, "system32");
  s.registry_directory = UnderRoot(root, "registry");
  settings_stamp = FileStamp();
  settings_stamp.error = ENOENT;
  password_stamp = settings_stamp;

  // The root itself must be trusted (what lies above it is not checked):
  // whoever can write in it could plant any file of the lookup.
  fs::Status root_trust = fs::CheckTrust(root);
  if (!root_trust.ok() && root_trust.code() != fs::Code::kNotFound) {
    s.lookup_refused = root_trust.message();
    return s;
  }

  Secret bytes;
  fs::Status read = ReadSettingsFile(s.settings_path, fs::Links::kRefuse, fs::kWritableByOthers,
                                     bytes, settings_stamp);
  if (read.ok()) {
    s.settings_file_found = true;
    std::string error;
    if (!ParseSettingsText(bytes.view(), s, &error)) s.problem = s.settings_path + ": " + error;
    if (s.password_state == Settings::PasswordState::kSet) {
      s.password_source = s.settings_path;
      if (!SecretFileModeOk(settings_stamp.mode)) {
        s.password_state = Settings::PasswordState::kRefused;
        s.database_password.reset();
        s.problem = s.settings_path + " can be read by others (mode " + ModeText(settings_stamp.mode) +
                    "); the database password in it is not used (chmod o-rw)";
      }
    }
  } else if (read.code() != fs::Code::kNotFound) {
    // A settings file that is there but untrusted, unreadable or not a
    // file is not "no settings": nothing from it is used and the lookup
    // fails, rather than going on with the defaults and the empty password.
    s.settings_file_found = true;
    s.lookup_refused = read.message();
    return s;
  }

  if (!password_file.empty()) {
    // The password file takes the place of DatabasePassword entirely. It may
    // be a link (secret stores mount them so), but what it names must be a
    // trusted regular file that others cannot read.
    s.database_password.reset();
    s.password_source = password_file;
    Secret secret;
    fs::Status got = ReadSettingsFile(password_file, fs::Links::kFollow, fs::kWritableByOthers | S_IROTH,
                                      secret, password_stamp);
    if (!got.ok()) {
      s.password_state = Settings::PasswordState::kRefused;
      s.problem = got.message() + "; the password in it is not used";
    } else {
      const size_t end = secret.view().find('\n');
      if (end != std::string_view::npos) secret.truncate(end);
      if (!secret.empty() && secret.back() == '\r') secret.truncate(secret.size() - 1);
      s.password_state = Settings::PasswordState::kSet;
      s.database_password = std::make_shared<const Secret>(std::move(secret));
    }
  }
  return s;
}

// What the settings are read from: the environment, who is asking (trust
// depends on it) and the stamps of the root and of the files read. The
// password file's stamp counts only where one is named.
struct SettingsSource {
  std::string root, password_file;
  uid_t euid = 0;
  FileStamp root_stamp, settings_stamp, password_stamp;

  bool operator==(const SettingsSource& o) const {
    return root == o.root && password_file == o.password_file && euid == o.euid && root_stamp == o.root_stamp &&
           settings_stamp == o.settings_stamp && (password_file.empty() || password_stamp == o.password_stamp);
  }
};

SettingsCache<SettingsSource>& Cache() {
  static auto* cache = new SettingsCache<SettingsSource>;  // never destroyed: used at exit
  return *cache;
}

}  // namespace

std::string MachineRoot() {
  if (ScopedRoot() != nullptr) return *ScopedRoot();
  const std::optional<std::string> root = GetEnvironment("QUENLOR_ROOT");
  if (!root || root->empty()) return kDefaultRoot;
  return StripTrailingSlashes(*root);
}

bool MachineRootIs(std::string_view root) {
  if (ScopedRoot() != nullptr) return *ScopedRoot() == root;
  // Asked before every statement: read in place, not copied.
  const char* named = PeekEnvironment("QUENLOR_ROOT");
  if (named == nullptr || *named == '\0') return root == kDefaultRoot;
  std::string_view stripped(named);
  while (stripped.size() > 1 && stripped.back() == '/') stripped.remove_suffix(1);
  return stripped == root;
}

Settings LoadSettings() {
  return Cache().Load(
      [] {
        SettingsSource now;
        now.root = MachineRoot();
        now.password_file = PasswordFileFromEnvironment();
        now.euid = ::geteuid();
        now.root_stamp = FileStamp::Of(now.root.c_str());
        now.settings_stamp = FileStamp::Of(SettingsPathUnder(now.root).c_str());
        if (!now.password_file.empty()) now.password_stamp = FileStamp::Of(now.password_file.c_str());
        return now;
      },
      [](SettingsSource& source, bool& keep) {
        Settings s = ReadSettings(source.root, source.password_file, source.settings_stamp, source.password_stamp);
        keep = source.root_stamp.Trustworthy() && source.settings_stamp.Trustworthy() &&
               (source.password_file.empty() || source.password_stamp.Trustworthy());
        return s;
      });
}

}  // namespace quenlor::platform

namespace quenlor::platform {

std::optional<std::string> ProtectDatabasePassword(std::string_view) { return std::nullopt; }
bool SystemProtectsPasswords() { return false; }

}  // namespace quenlor::platform
