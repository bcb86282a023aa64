// `quenlor rekey`: moves the located embedded database to a fresh random
// raw key, in place, and stores the key where the current password came
// from (quenlor.conf or the password file).
//
// The order keeps the key recoverable at every step: the new key is first
// written, durably, to a recovery file beside the settings ("<file>.rekey",
// which also keeps a second rekey out), then the database is rekeyed (which
// refuses while another process holds it), then the settings are replaced
// atomically, and only then does the recovery file go. Should the
// replacement fail, the database is given its old password back.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/settings/settings.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

// A string that is wiped when it goes.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void RunRekey() {
  Users users;  // locates the database the component would use
  const std::u16string& connection = accounts::Maintenance::ConnectionText(users);
  if (connection.empty()) {
    Fail("no account database is located; run `quenlor doctor` to see why");
    return;
  }
  try {
    const std::optional<data::ConnectionText> parsed = data::ConnectionText::Parse(connection);
    const std::optional<std::u16string_view> source = parsed ? parsed->Get(u"Data Source") : std::nullopt;
    if (!source) throw std::runtime_error("the located connection text names no database");
    Wiped current;
    if (std::optional<std::u16string_view> password = parsed->Get(u"Jet OLEDB:Database Password")) {
      current.text = std::string(platform::Utf16ToUtf8Secret(*password).view());
    }
    const std::string path = platform::Utf16ToUtf8(*source);
    if (engines::IsServerDataSource(path)) {
      throw std::runtime_error("the located database is on a server; its password is the role's, changed there");
    }
    if (current.text.empty()) throw std::runtime_error("the located database has no password to replace");

    const platform::Settings settings = platform::LoadSettings();
    if (settings.password_state != platform::Settings::PasswordState::kSet ||
        settings.DatabasePassword() != current.text) {
      throw std::runtime_error("the database password in force could not be traced to its file");
    }
    const std::string& target = settings.password_source;
    struct stat like {};
    if (::stat(target.c_str(), &like) != 0) {
      throw std::runtime_error("cannot read " + target + ": " + std::strerror(errno));
    }

    Wiped fresh(GenerateDatabasePassword());
    Wiped text;
    if (target == settings.settings_path) {
      Wiped old_text(ReadWhole(target));
      text.text = SettingsWithPassword(old_text.text, fresh.text);
    } else {
      text.text = fresh.text + "\n";  // a password file holds the password alone
    }
    const std::string recovery = target + ".rekey";
    const platform::fs::Status saved =
        platform::fs::ReplaceFile(recovery, fresh.text + "\n", 0600, platform::fs::Replace::kOnlyIfAbsent);
    if (!saved.ok()) {
      throw std::runtime_error("cannot keep the new key safe first (" + saved.message() +
                               "); a rekey left unfinished leaves that file behind: the database opens with the key "
                               "in it or with the password in " + target);
    }
    auto drop_recovery = [&] {
      ::unlink(recovery.c_str());
      (void)platform::fs::SyncDirectory(platform::fs::DirectoryOf(recovery));
    };
    try {
      engines::RekeySqlCipher({path, current.text}, fresh.text);
    } catch (...) {
      drop_recovery();
      throw;
    }
    // The replacement keeps the file's owner and group permissions (never
    // any for others) and its group.
    const platform::fs::Status replaced = platform::fs::ReplaceFile(target, text.text, (like.st_mode & 0660) | 0600);
    if (!replaced.ok()) {
      try {
        engines::RekeySqlCipher({path, fresh.text}, current.text);
      } catch (const std::exception& back) {
        throw std::runtime_error(replaced.message() + "; the database could not be given its old password back (" +
                                 back.what() + "): its new key is in " + recovery);
      }
      drop_recovery();
      throw std::runtime_error(replaced.message() + "; the database keeps its old password");
    }
    if (like.st_gid != ::getegid() && ::chown(target.c_str(), static_cast<uid_t>(-1), like.st_gid) != 0) {
      std::cerr << "quenlor: rekey: " << target << " could not be given back its group " << like.st_gid << ": "
                << std::strerror(errno) << "\n";
    }
    drop_recovery();
    std::cout << "the database " << path << " has a new raw key, stored in " << target << "\n";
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
      "process uses the database");
  AddHelp(cmd, {"quenlor rekey", "quenlor --root /srv/q rekey"});
  cmd->callback([] { RunRekey(); });
}

}  // namespace quenlor::cli
