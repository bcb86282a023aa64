// `quenlor init` on Windows: the machine's own system directory and
// registry, and the settings folder (%ProgramData%\Quenlor unless --root or
// %QUENLOR_ROOT% names another). It creates:
//   - the settings folder, readable by Users, changeable by SYSTEM, the
//     Administrators group and the user running init only;
//   - the account database (default <folder>\accounts.db), keyed with the
//     database password (a random raw key unless one is given), or for a
//     postgresql:// URI the account table on that server, reached with the
//     role's password given (the same refusals as on Linux: no password in
//     the URI, no server that need not prove who it is);
//   - quenlor.conf, private to SYSTEM, Administrators and that user from the
//     moment it exists, holding DatabasePassword protected with DPAPI in
//     machine scope ("dpapi:" and base64), so the file alone gives the
//     password to no other machine;
//   - zvUserdbInfo.uqf, the locator naming the sub key and value, in the
//     system folder of each client bitness (System32 for 64-bit clients,
//     SysWOW64 for 32-bit ones; the one System32 on 32-bit Windows);
//   - the REG_SZ value under HKEY_LOCAL_MACHINE naming the database, in each
//     registry view (64-bit and 32-bit), last, so that a failure never leaves
//     a registry value pointing at nothing.
// Both bitnesses are set up alike whichever quenlor.exe runs init: see
// platform/sysdir/win32/client_views.h.
// The same refusals as elsewhere: an existing settings file or locator
// without --force, an existing database that the password does not open;
// and a registry key or value name that the system code page cannot hold.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/codepage/win32/wide.h"
#include "platform/engines/engine.h"
#include "platform/fs/fs.h"
#include "platform/registry/win32/machine_registry.h"
#include "platform/settings/settings.h"
#include "platform/sysdir/win32/client_views.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void Raise(const std::string& message) { throw std::runtime_error(message); }

std::string Absolute(const std::string& path, const char* what) {
  std::error_code ec;
  // Paths are UTF-8 here and UTF-16 for the system.
  std::string absolute =
      platform::WideToUtf8(stdfs::absolute(platform::Utf8ToWide(path), ec).lexically_normal().native());
  if (ec) Raise(std::string("cannot resolve the ") + what + " " + path + ": " + ec.message());
  while (absolute.size() > 3 && (absolute.back() == '\\' || absolute.back() == '/')) absolute.pop_back();
  return absolute;
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(platform::Utf8ToWide(path), ec);
}

}  // namespace

InitResult InitMachineRoot(const InitOptions& options) {
  InitResult result;
  result.root = Absolute(options.root.empty() ? platform::MachineRoot() : options.root, "settings folder");
  result.settings_path = result.root + "\\quenlor.conf";
  const std::vector<platform::win32::ClientView> views = platform::win32::ClientViews();
  if (views.empty()) Raise("the system directory is not known");
  result.hive_path = views.size() > 1 ? "the machine's registry (64-bit and 32-bit views)" : "the machine's registry";
  const bool server = engines::IsServerDataSource(options.database);
  if (server) CheckServerOptions(options);
  if (!options.group.empty()) {
    Raise("--group is for POSIX systems; on Windows give the service's account read access to the settings "
          "folder and the database (icacls)");
  }
  CheckGivenPasswordLength(options);
  // The component opens the key and reads the value with the system's narrow
  // calls, in the code page the settings leave in force; init writes them
  // without CodePage, so that is the system's. A name that code page cannot
  // hold would be written here and never found there.
  const std::string code_page = "ACP";  // the system's
  for (const auto& [what, name] : {std::pair<const char*, const std::string&>{"key", options.sub_key},
                                   {"value name", options.value_name}}) {
    const std::u16string wide = platform::Utf8ToUtf16(name);
    if (platform::FromCodePage(platform::ToCodePage(wide, code_page), code_page) != wide) {
      Raise(std::string("the registry ") + what + " \"" + name + "\" has characters that the system code page cannot hold, " +
            "and the component reads the registry in it; choose a " + what + " that it holds");
    }
  }
  if (options.password && options.password->view().find_first_of(std::string_view("\n\r\0", 3)) !=
                              std::string_view::npos) {
    Raise("the database password cannot contain a line break or a NUL character");
  }
  result.database = server                     ? options.database
                    : options.database.empty() ? result.root + "\\accounts.db"
                                               : Absolute(options.database, "database path");

  if (!PathExists(result.root)) {
    const platform::fs::Status made = platform::fs::MakeDirectory(result.root, 0755);
    if (!made.ok()) Raise("cannot create the settings folder: " + made.message());
  }
  if (const platform::fs::Status trust = platform::fs::CheckTrust(result.root); !trust.ok()) {
    Raise(trust.message() + "; choose a folder that only administrators can change");
  }
  // Each locator as this process writes it, and as the report names it.
  std::vector<std::string> locator_paths;
  for (const platform::win32::ClientView& view : views) {
    locator_paths.push_back(locator::LocatorPath(view.system_folder));
    const std::string shown = locator::LocatorPath(view.shown_folder);
    if (!result.locator_path.empty()) result.locator_path += ", ";
    result.locator_path += shown + " (" + std::to_string(view.bits) + "-bit clients)";
  }
  if (!options.force) {
    if (PathExists(result.settings_path)) Raise(result.settings_path + " exists already (--force sets the machine up again)");
    for (size_t i = 0; i < views.size(); ++i) {
      if (PathExists(locator_paths[i])) {
        Raise(locator::LocatorPath(views[i].shown_folder) + " exists already (--force sets the machine up again)");
      }
    }
  }

  platform::Secret password = InitPassword(options, result);
  const platform::Secret stored = SettingsValueOf(password.view());

  if (server) {
    // The account table is made unless it is there; the server keeps it.
    engines::OpenParams params{result.database, password.Copy()};
    data::ConnectionSettings::InForce().ApplyTo(params);
    try {
      engines::CreateDatabase(params, accounts::AccountDdl());
    } catch (const std::exception& e) {
      Raise(std::string("cannot create the account table on the server: ") + e.what());
    }
  } else if (PathExists(result.database)) {
    if (!options.force) Raise("the database " + result.database + " exists already; it is not replaced");
    try {
      engines::Open({result.database, password.Copy()});
    } catch (const std::exception& e) {
      Raise("the existing database " + result.database + " does not open with the password: " + e.what());
    }
  } else {
    engines::CreateDatabase({result.database, password.Copy()}, accounts::AccountDdl());
    result.database_created = true;
  }
  auto undo = [&] {
    if (result.database_created) {
      for (const char* suffix : {"", "-wal", "-shm"}) platform::fs::RemoveFile(result.database + suffix);
    }
  };
  try {
    const std::string text =
        "# Quenlor settings (written by quenlor init)\r\nDatabasePassword = " + std::string(stored.view()) + "\r\n" +
        (server && options.allow_unverified_server
             ? "# Unsafe: the password goes to whichever server answers, proven or not.\r\n"
               "AllowUnverifiedServer = yes\r\n"
             : "");
    const platform::fs::Status written = platform::fs::ReplaceFile(
        result.settings_path, text, 0600,
        options.force ? platform::fs::Replace::kAlways : platform::fs::Replace::kOnlyIfAbsent);
    if (!written.ok()) Raise("cannot write the settings file: " + written.message());
    for (const std::string& path : locator_paths) {
      locator::WriteLocatorFile(path, platform::Utf8ToUtf16(options.sub_key),
                                platform::Utf8ToUtf16(options.value_name));
    }
    for (const platform::win32::ClientView& view : views) {
      const int32_t rc = platform::win32::SetMachineString(
          platform::Utf8ToUtf16(options.sub_key), platform::Utf8ToUtf16(options.value_name),
          platform::Utf8ToUtf16(result.database), view.registry_flag);
      if (rc != 0) {
        Raise("cannot set the registry value in the " + std::to_string(view.bits) + "-bit view (system error " +
              std::to_string(rc) + ")");
      }
    }
  } catch (...) {
    undo();
    throw;
  }
  return result;
}

}  // namespace quenlor::cli
