// Machine settings: reading quenlor.conf and the optional password file.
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
#include <mutex>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/fs/fs.h"
#include "platform/settings/environment.h"
#include "platform/settings/file_stamp.h"

namespace quenlor::platform {

namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;  // for the settings and the password file
constexpr char kDefaultRoot[] = "/etc/quenlor";
constexpr char kPasswordFileVariable[] = "QUENLOR_DATABASE_PASSWORD_FILE";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string UnderRoot(const std::string& root, std::string_view value) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  if (root.empty()) return std::string(value);
  return root + "/" + std::string(value);
}

std::string ModeText(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The root a ScopedMachineRoot of this thread names, if any.
thread_local const std::string* t_scoped_root = nullptr;

std::string PasswordFileFromEnvironment() {
  if (t_scoped_root != nullptr) return std::string();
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
  return fs::ReadAll(file, path, kMaxSettingsBytes, bytes);
}

Settings ReadSettings(const std::string& root, const std::string& password_file,
                      FileStamp& settings_stamp, FileStamp& password_stamp) {
  Settings s;
  s.root = root;
  s.settings_path = root == "/" ? "/quenlor.conf" : root + "/quenlor.conf";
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

struct SettingsCache {
  std::mutex mutex;
  bool valid = false;
  std::string root, password_file;
  uid_t euid = 0;  // trust depends on who is asking
  FileStamp root_stamp, settings_stamp, password_stamp;
  Settings settings;
};

SettingsCache& Cache() {
  static SettingsCache* cache = new SettingsCache;  // never destroyed: used at exit
  return *cache;
}

}  // namespace

ScopedMachineRoot::ScopedMachineRoot(const std::string& root)
    : root_(StripTrailingSlashes(root)), previous_(t_scoped_root) {
  if (!root_.empty()) t_scoped_root = &root_;
}

ScopedMachineRoot::~ScopedMachineRoot() { t_scoped_root = previous_; }

std::string MachineRoot() {
  if (t_scoped_root != nullptr) return *t_scoped_root;
  const std::optional<std::string> root = GetEnvironment("QUENLOR_ROOT");
  if (!root || root->empty()) return kDefaultRoot;
  return StripTrailingSlashes(*root);
}

bool MachineRootIs(std::string_view root) {
  if (t_scoped_root != nullptr) return *t_scoped_root == root;
  const std::optional<std::string> named = GetEnvironment("QUENLOR_ROOT");
  if (!named || named->empty()) return root == kDefaultRoot;
  std::string_view stripped(*named);
  while (stripped.size() > 1 && stripped.back() == '/') stripped.remove_suffix(1);
  return stripped == root;
}

bool SecretFileModeOk(unsigned mode) { return (mode & (S_IROTH | S_IWOTH)) == 0; }

bool ParseSettingsText(std::string_view text, Settings& settings, std::string* error) {
  const char* const start = text.data();  // password_line counts from here
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string first_error;
  size_t line_number = 0;
  while (!text.empty() || line_number == 0) {
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto note = [&](const std::string& why) {
      settings.problems.push_back("line " + std::to_string(line_number) + ": " + why);
    };
    auto fail = [&](const std::string& why) {
      note(why);
      if (first_error.empty()) first_error = settings.problems.back();
    };
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      if (text.empty()) break;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fail("not of the form Name = value");
    } else {
      std::string_view name = Trim(line.substr(0, eq));
      std::string_view value = Trim(line.substr(eq + 1));
      if (name.empty()) {
        fail("a setting without a name");
      } else if (EqualIgnoringAsciiCase(name, "DatabasePassword")) {
        settings.password_state = Settings::PasswordState::kSet;
        settings.database_password = std::make_shared<const Secret>(value);
        settings.password_line = Settings::LineSpan{static_cast<size_t>(line.data() - start), line.size()};
      } else if (EqualIgnoringAsciiCase(name, "AllowUnverifiedServer")) {
        if (EqualIgnoringAsciiCase(value, "yes")) {
          settings.allow_unverified_server = true;
        } else if (EqualIgnoringAsciiCase(value, "no")) {
          settings.allow_unverified_server = false;
        } else {
          fail("AllowUnverifiedServer must be yes or no");
        }
      } else if (EqualIgnoringAsciiCase(name, "CodePage")) {
        if (IsKnownCodePage(value)) {
          settings.code_page = value.empty() ? "UTF-8" : std::string(value);
        } else {
          fail("unknown code page \"" + std::string(value) + "\"");
        }
      } else if (EqualIgnoringAsciiCase(name, "ReadFrom")) {
        if (EqualIgnoringAsciiCase(value, "primary")) settings.read_from = Settings::ReadFrom::kPrimary;
        else if (EqualIgnoringAsciiCase(value, "standby")) settings.read_from = Settings::ReadFrom::kStandby;
        else if (EqualIgnoringAsciiCase(value, "any")) settings.read_from = Settings::ReadFrom::kAny;
        else fail("ReadFrom must be primary, standby or any, not \"" + std::string(value) + "\"");
      } else if (EqualIgnoringAsciiCase(name, "SystemDirectory")) {
        if (value.empty()) fail("SystemDirectory is empty");
        else settings.system_directory = StripTrailingSlashes(UnderRoot(settings.root, value));
      } else if (EqualIgnoringAsciiCase(name, "Registry")) {
        if (value.empty()) fail("Registry is empty");
        else settings.registry_directory = StripTrailingSlashes(UnderRoot(settings.root, value));
      } else if (EqualIgnoringAsciiCase(name, "BusyTimeout")) {
        int ms = 0;
        const auto [end_of_number, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (value.empty() || ec != std::errc() || end_of_number != value.data() + value.size() || ms < 0) {
          fail("BusyTimeout must be a whole number of milliseconds, not \"" + std::string(value) + "\"");
        } else {
          settings.busy_timeout_ms = ms;
        }
      } else {
        // Ignored, so that newer settings files stay readable; listed, so
        // that a misspelt name does not go unnoticed.
        note("unknown setting \"" + std::string(name) +
             "\" (known: DatabasePassword, CodePage, SystemDirectory, Registry, BusyTimeout, ReadFrom, "
             "AllowUnverifiedServer)");
      }
    }
    if (text.empty()) break;
  }
  if (error != nullptr) *error = first_error;
  return first_error.empty();
}

Settings LoadSettings() {
  try {
    std::string root = MachineRoot();
    std::string password_file = PasswordFileFromEnvironment();
    std::string settings_path = root == "/" ? "/quenlor.conf" : root + "/quenlor.conf";
    const uid_t euid = ::geteuid();
    const FileStamp root_stamp = FileStamp::Of(root.c_str());
    SettingsCache& cache = Cache();
    {
      std::lock_guard<std::mutex> lock(cache.mutex);
      if (cache.valid && cache.root == root && cache.password_file == password_file && cache.euid == euid &&
          cache.root_stamp == root_stamp && cache.settings_stamp == FileStamp::Of(settings_path.c_str()) &&
          (password_file.empty() || cache.password_stamp == FileStamp::Of(password_file.c_str()))) {
        return cache.settings;
      }
    }
    FileStamp settings_stamp, password_stamp;
    Settings s = ReadSettings(root, password_file, settings_stamp, password_stamp);
    if (root_stamp.Trustworthy() && settings_stamp.Trustworthy() &&
        (password_file.empty() || password_stamp.Trustworthy())) {
      std::lock_guard<std::mutex> lock(cache.mutex);
      cache.valid = true;
      cache.root = root;
      cache.password_file = password_file;
      cache.euid = euid;
      cache.root_stamp = root_stamp;
      cache.settings_stamp = settings_stamp;
      cache.password_stamp = password_stamp;
      cache.settings = s;
    }
    return s;
  } catch (...) {
    // Out of memory is the only way here; report the defaults.
    Settings s;
    s.problem = "settings could not be read";
    return s;
  }
}

}  // namespace quenlor::platform
