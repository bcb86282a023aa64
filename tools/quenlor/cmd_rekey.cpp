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
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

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

void RunRekey() {
  Users users;  // locates the database the component would use
  const std::optional<std::u16string_view> connection = LocatedDatabase(users, "rekey");
  if (!connection) return;
  try {
    // Read as every statement reads it.
    engines::OpenParams located = data::ParseJetConnectionText(*connection);
    const platform::Secret current = std::move(located.password);
    const std::string path = std::move(located.data_source);
    if (engines::IsServerDataSource(path)) {
      throw std::runtime_error("the located database is on a server; its password is the role's, changed there");
    }
    if (current.empty()) throw std::runtime_error("the located database has no password to replace");

    const platform::Settings settings = platform::LoadSettings();
    if (settings.password_state != platform::Settings::PasswordState::kSet ||
        settings.DatabasePassword() != current.view()) {
      throw std::runtime_error("the database password in force could not be traced to its file");
    }
    const std::string& target = settings.password_source;
    struct stat like {};
    platform::Secret old_text;
    {
      // Closed before the replacement, which Windows refuses over an open file.
      platform::fs::OpenFile file;
      if (const platform::fs::Status opened = platform::fs::OpenRegular(target, platform::fs::Links::kFollow, file);
          !opened.ok()) {
        throw std::runtime_error("cannot read " + opened.message());
      }
      like = file.st;
      if (target == settings.settings_path) {
        if (const platform::fs::Status read =
                platform::fs::ReadAll(file, target, platform::kMaxSettingsFileBytes, old_text);
            !read.ok()) {
          throw std::runtime_error("cannot read " + read.message());
        }
      }
    }

    const platform::Secret fresh = GenerateDatabasePassword();
    // What the file keeps: the key, protected where the system can.
    const platform::Secret stored = SettingsValueOf(fresh.view());
    platform::Secret fresh_line = stored.Copy();
    fresh_line.push_back('\n');
    // A password file holds the password alone.
    const platform::Secret text =
        target == settings.settings_path ? SettingsWithPassword(old_text.view(), stored.view()) : fresh_line.Copy();
    const std::string recovery = target + ".rekey";
    const platform::fs::Status saved =
        platform::fs::ReplaceFile(recovery, fresh_line.view(), 0600, platform::fs::Replace::kOnlyIfAbsent);
    if (!saved.ok()) {
      throw std::runtime_error("cannot keep the new key safe first (" + saved.message() +
                               "); a rekey left unfinished leaves that file behind: the database opens with the key "
                               "in it or with the password in " + target);
    }
    auto drop_recovery = [&] {
      (void)platform::fs::RemoveFile(recovery);
      (void)platform::fs::SyncDirectory(platform::fs::DirectoryOf(recovery));
    };
    try {
      engines::RekeySqlCipher({path, current.Copy()}, fresh.view());
    } catch (...) {
      drop_recovery();
      throw;
    }
    // The replacement keeps the file's owner and group permissions (never
    // any for others) and its group.
    const platform::fs::Status replaced = platform::fs::ReplaceFile(target, text.view(), (like.st_mode & 0660) | 0600);
    if (!replaced.ok()) {
      try {
        engines::RekeySqlCipher({path, fresh.Copy()}, current.view());
      } catch (const std::exception& back) {
        throw std::runtime_error(replaced.message() + "; the database could not be given its old password back (" +
                                 back.what() + "): its new key is in " + recovery);
      }
      drop_recovery();
      throw std::runtime_error(replaced.message() + "; the database keeps its old password");
    }
    if (const platform::fs::Status group = platform::fs::KeepGroup(target, like); !group.ok()) {
      std::cerr << "quenlor: rekey: " << group.message() << "\n";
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
