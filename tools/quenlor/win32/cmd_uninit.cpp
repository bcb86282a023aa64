// `quenlor uninit` on Windows: removes what `quenlor init` set up on this
// machine, for an administrator who takes Quenlor off it for good (the
// installer runs it on uninstall when asked to remove the data). What it
// removes is found the way the component finds it, and each piece is
// checked before anything goes:
//   - the settings folder must pass the component's own trust check (else
//     the settings could name files for it to delete);
//   - the locator in the system directory must open (trusted, as the
//     component opens it) and decode; it names the registry key and value;
//   - the registry value must be a string; it names the database;
//   - the database file is removed only when the settings' password opens
//     it and it passes its integrity check: so it is this machine's account
//     database, not a file the value was later pointed at. A database on a
//     server is not touched (its table stays, with the server's own data).
// Any failed check removes nothing. Then, in this order, so that a failure
// half-way (a database a running program holds open) leaves the machine
// still set up rather than a registry value naming nothing: the database
// and its journal files, the registry value (and its key, when that leaves
// it empty), the locator, quenlor.conf, and the settings folder when it is
// empty (other files in it, such as backups, are kept, and so is it).
// On 64-bit Windows init writes a locator and a value for each client
// bitness (platform/sysdir/win32/client_views.h): the other bitness's are
// removed with this one's when they name the same key, value and database.
// Without --yes it only lists what it would remove.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/codepage/win32/wide.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/registry/win32/machine_registry.h"
#include "platform/settings/settings.h"
#include "platform/sysdir/win32/client_views.h"
#include "quenlor/error.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

constexpr uint32_t kRegSz = 1, kRegExpandSz = 2;
constexpr int32_t kNotFound = 2;  // ERROR_FILE_NOT_FOUND

// What init left on this machine, as far as it is there.
struct Setup {
  std::string root;
  std::string settings_path;  // empty when there is no settings file
  std::string locator_path;   // empty when there is no locator
  std::u16string sub_key, value_name;
  bool has_value = false;
  std::string database;         // the file to remove; empty for none
  std::string server_database;  // a server the value names (kept)
  // What init wrote for the clients of the other bitness (64-bit Windows):
  // the locator in their system folder and the value in their registry
  // view, each removed only when it names what the ones above name.
  struct OtherView {
    int bits = 0;
    uint32_t registry_flag = 0;
    std::string locator_path;  // empty when there is none of init's
    bool has_value = false;
  };
  std::vector<OtherView> others;
};

constexpr int kOwnBits = sizeof(void*) == 8 ? 64 : 32;

bool IsPresent(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::Utf8ToWide(path), ec);
}

// Fills `setup` and returns empty, or says why nothing may be removed.
std::string Survey(Setup& setup) {
  const platform::Settings settings = platform::LoadSettings();
  setup.root = settings.root;
  if (!settings.lookup_refused.empty()) return settings.lookup_refused;
  if (settings.settings_file_found) setup.settings_path = settings.settings_path;
  if (settings.password_state == platform::Settings::PasswordState::kRefused)
    return settings.problem;

  const std::string locator_path = locator::LocatorPath(settings.system_directory);
  locator::LocatorFile file;
  if (const platform::fs::Status opened = file.Open(locator_path); !opened.ok()) {
    if (opened.code() == platform::fs::Code::kNotFound) return std::string();
    return "the locator " + opened.message();
  }
  setup.locator_path = locator_path;
  encoding::Record records[2];
  for (int number = 1; number <= 2; ++number) {
    if (!file.ReadRecord(number, records[number - 1]))
      return "the locator " + locator_path + " cannot be read";
  }
  try {
    setup.sub_key = encoding::DecodeRecord(records[0]);
    setup.value_name = encoding::DecodeRecord(records[1]);
  } catch (const Error& e) {
    return "the locator " + locator_path + " does not decode (" + e.description() +
           "); init did not write it";
  }

  uint32_t type = 0;
  std::u16string value;
  const int32_t rc = platform::win32::GetMachineValue(setup.sub_key, setup.value_name, type, value);
  for (const platform::win32::ClientView& view : platform::win32::ClientViews()) {
    if (view.bits == kOwnBits) continue;
    Setup::OtherView other{view.bits, view.registry_flag, std::string(), false};
    const std::string path = locator::LocatorPath(view.system_folder);
    locator::LocatorFile other_file;
    encoding::Record other_records[2];
    if (other_file.Open(path).ok() && other_file.ReadRecord(1, other_records[0]) &&
        other_file.ReadRecord(2, other_records[1])) {
      try {
        if (encoding::DecodeRecord(other_records[0]) == setup.sub_key &&
            encoding::DecodeRecord(other_records[1]) == setup.value_name) {
          other.locator_path = path;
        }
      } catch (const Error&) {
        // Not init's: kept.
      }
    }
    other_file.Close();
    uint32_t other_type = 0;
    std::u16string other_value;
    other.has_value = rc == 0 &&
                      platform::win32::GetMachineValue(setup.sub_key, setup.value_name, other_type, other_value,
                                                       view.registry_flag) == 0 &&
                      other_type == type && other_value == value;
    if (!other.locator_path.empty() || other.has_value) setup.others.push_back(std::move(other));
  }
  const std::string value_text = "the registry value HKEY_LOCAL_MACHINE\\" +
                                 Printable(setup.sub_key) + ", \"" + Printable(setup.value_name) +
                                 "\"";
  if (rc == kNotFound) return std::string();
  if (rc != 0) return value_text + " cannot be read (system error " + std::to_string(rc) + ")";
  if (type != kRegSz && type != kRegExpandSz)
    return value_text + " is not a string; init did not write it";
  setup.has_value = true;

  const std::string database = platform::Utf16ToUtf8(value);
  if (engines::IsServerDataSource(database)) {
    setup.server_database = database;
    return std::string();
  }
  if (database.empty() || !IsPresent(database)) return std::string();
  std::string detail;
  if (engines::ProbeSqlCipherKey(database, settings.DatabasePassword(), settings.busy_timeout_ms,
                                 detail) != engines::KeyProbe::kOpens) {
    return "the database " + database + " that " + value_text +
           " names does not open intact with this machine's " + "database password (" + detail +
           "); remove it yourself if it is to go";
  }
  setup.database = database;
  return std::string();
}

// Removes one file; false (after saying why) when it is still there.
bool Remove(const std::string& path) {
  const platform::fs::Status removed = platform::fs::RemoveFile(path);
  if (!removed.ok())
    Fail("uninit: cannot remove " + removed.message() + "; what follows it is kept");
  return removed.ok();
}

void RunUninit(bool yes) {
  Setup setup;
  if (const std::string refused = Survey(setup); !refused.empty()) {
    Fail("uninit: " + refused + "; nothing was removed");
    return;
  }
  std::vector<std::string> plan;
  if (!setup.database.empty())
    plan.push_back("the database " + setup.database + " (and its journal files)");
  const std::string value_text = "the registry value HKEY_LOCAL_MACHINE\\" +
                                 Printable(setup.sub_key) + ", \"" + Printable(setup.value_name) +
                                 "\"";
  if (setup.has_value) plan.push_back(value_text);
  for (const Setup::OtherView& other : setup.others) {
    if (other.has_value) plan.push_back("the same value in the " + std::to_string(other.bits) + "-bit registry view");
  }
  if (!setup.locator_path.empty()) plan.push_back("the locator file " + setup.locator_path);
  for (const Setup::OtherView& other : setup.others) {
    if (!other.locator_path.empty()) {
      plan.push_back("the locator file " + other.locator_path + " (" + std::to_string(other.bits) + "-bit clients)");
    }
  }
  if (!setup.settings_path.empty()) plan.push_back("the settings file " + setup.settings_path);
  if (!setup.settings_path.empty() && IsPresent(MaintenanceLockPath(setup.settings_path))) {
    plan.push_back("the lock file " + MaintenanceLockPath(setup.settings_path) + " (of rekey and restore)");
  }
  // The folder alone, with files of others in it, is nothing of init's.
  std::error_code ec;
  const bool folder_empty = std::filesystem::is_empty(platform::Utf8ToWide(setup.root), ec) && !ec;
  if (IsPresent(setup.root) && (!plan.empty() || folder_empty)) {
    plan.push_back("the settings folder " + setup.root + " when nothing else is in it");
  }
  if (plan.empty()) {
    std::cout << "nothing that quenlor init sets up is on this machine\n";
    return;
  }
  if (!yes) {
    std::cout << "quenlor uninit --yes would remove:\n";
    for (const std::string& item : plan) std::cout << "  " << item << "\n";
    if (!setup.server_database.empty()) std::cout << "and keep the account table on the server\n";
    Fail("uninit: nothing was removed; give --yes to remove them");
    return;
  }

  if (!setup.database.empty()) {
    if (!Remove(setup.database)) return;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (!Remove(setup.database + suffix)) return;
    }
    std::cout << "removed the database " << setup.database << "\n";
  }
  if (setup.has_value) {
    bool key_deleted = false;
    const int32_t rc =
        platform::win32::DeleteMachineValue(setup.sub_key, setup.value_name, key_deleted);
    if (rc != 0 && rc != kNotFound) {
      Fail("uninit: cannot remove " + value_text + " (system error " + std::to_string(rc) +
           "); what follows it is kept");
      return;
    }
    std::cout << "removed " << value_text << (key_deleted ? " and its key, which is empty now" : "")
              << "\n";
  }
  for (const Setup::OtherView& other : setup.others) {
    if (!other.has_value) continue;
    bool key_deleted = false;
    const int32_t rc = platform::win32::DeleteMachineValue(setup.sub_key, setup.value_name, key_deleted,
                                                           other.registry_flag);
    const std::string where = " in the " + std::to_string(other.bits) + "-bit registry view";
    if (rc != 0 && rc != kNotFound) {
      Fail("uninit: cannot remove " + value_text + where + " (system error " + std::to_string(rc) +
           "); what follows it is kept");
      return;
    }
    std::cout << "removed " << value_text << where << (key_deleted ? " and its key, which is empty now" : "")
              << "\n";
  }
  if (!setup.locator_path.empty()) {
    if (!Remove(setup.locator_path)) return;
    std::cout << "removed the locator file " << setup.locator_path << "\n";
  }
  for (const Setup::OtherView& other : setup.others) {
    if (other.locator_path.empty()) continue;
    if (!Remove(other.locator_path)) return;
    std::cout << "removed the locator file " << other.locator_path << "\n";
  }
  if (!setup.settings_path.empty()) {
    if (!Remove(setup.settings_path)) return;
    std::cout << "removed the settings file " << setup.settings_path << "\n";
    // What rekey and restore lock by.
    if (!Remove(MaintenanceLockPath(setup.settings_path))) return;
  }
  if (IsPresent(setup.root)) {
    if (std::filesystem::remove(platform::Utf8ToWide(setup.root), ec)) {
      std::cout << "removed the settings folder " << setup.root << "\n";
    } else {
      std::cout << "kept the settings folder " << setup.root << ": other files are in it\n";
    }
  }
  if (!setup.server_database.empty()) std::cout << "kept the account table on the server\n";
}

}  // namespace

void AddUninitCommand(CLI::App& app) {
  auto yes = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand("uninit",
                                     "Remove what init set up: the account database (only when the "
                                     "machine's database password opens it), the "
                                     "registry value, the locator file, the settings file and the "
                                     "empty settings folder; without --yes, list them");
  cmd->add_flag("--yes", *yes, "remove them (for good: take a backup first)");
  AddHelp(cmd, {"quenlor uninit", "quenlor backup D:\\backup\\accounts.db && quenlor uninit --yes"},
          "Exit codes: 0 removed (or nothing was there); 1 refused (nothing removed), a removal "
          "failed (what "
          "follows it kept), or --yes was not given; 2 usage error.");
  cmd->callback([yes] { RunUninit(*yes); });
}

}  // namespace quenlor::cli
