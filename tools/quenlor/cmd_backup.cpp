// `quenlor backup FILE`: an online, consistent copy of the located embedded
// database, encrypted with the database's own key, written beside FILE
// under a temporary name, checked by a fresh open with the key and an
// integrity check, and only then given FILE's name (an existing FILE only
// with --force). A server database is not copied here: its own tools are
// for that, or `quenlor user export`.
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

void RunBackup(const std::string& file, bool force) {
  Users users;
  const std::optional<std::u16string_view> connection = LocatedDatabase(users, "backup");
  if (!connection) return;
  const std::string partial = file + ".partial-" + std::to_string(platform::process::CurrentProcessId());
  try {
    engines::OpenParams located = data::ParseJetConnectionText(*connection);
    data::ConnectionSettings::InForce().ApplyTo(located);
    if (engines::IsServerDataSource(located.data_source)) {
      throw std::runtime_error(
          "the located database is on a server: copy its UcAccount table with the server's own tools "
          "(pg_dump --table), or write every account with `quenlor user export FILE`");
    }
    platform::fs::FileId id;
    if (!force && platform::fs::IdentifyRegular(file, id).code() != platform::fs::Code::kNotFound) {
      throw std::runtime_error(file + " exists already; --force replaces it");
    }
    if (const platform::fs::Status made = platform::fs::CreateNewFile(partial, 0600); !made.ok()) {
      throw std::runtime_error("cannot create " + made.message());
    }
    engines::CopySqlCipherDatabase(located, partial);
    std::string detail;
    if (engines::ProbeSqlCipherKey(partial, located.password.view(), located.busy_timeout_ms,
                                   detail) != engines::KeyProbe::kOpens) {
      throw std::runtime_error("the copy does not open intact with the database's key: " + detail);
    }
    const platform::fs::Status placed =
        force ? platform::fs::RenameOver(partial, file) : platform::fs::LinkNew(partial, file);
    if (!placed.ok()) {
      throw std::runtime_error(placed.error_number() == EEXIST ? file + " exists already; --force replaces it"
                                                               : placed.message());
    }
    (void)platform::fs::RemoveFile(partial);  // the second name, when it was linked
    if (const platform::fs::Status synced = platform::fs::SyncDirectory(platform::fs::DirectoryOf(file));
        !synced.ok()) {
      throw std::runtime_error(synced.message());
    }
    std::cout << "the database " << located.data_source << " is copied to " << file
              << (located.password.empty() ? " (a plain file, as the database is)" : ", encrypted with its key")
              << "\n";
  } catch (const std::exception& e) {
    (void)platform::fs::RemoveFile(partial);
    Fail(std::string("backup: ") + e.what());
  }
}

}  // namespace

void AddBackupCommand(CLI::App& app) {
  struct Args {
    std::string file;
    bool force = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "backup",
      "Write a consistent copy of the located database, encrypted with its key, to FILE while it stays in use "
      "(an existing FILE only with --force)");
  cmd->add_option("FILE", args->file, "the copy to write (mode 0600)")->required();
  cmd->add_flag("--force", args->force, "replace FILE when it exists");
  AddHelp(cmd, {"quenlor backup /var/backups/accounts.db", "quenlor --root /srv/q backup --force /srv/backup/q.db"},
          "Exit codes: 0 the copy is in place and opens intact with the database's key; 1 refused or failed, "
          "FILE untouched; 2 usage error.");
  cmd->callback([args] { RunBackup(args->file, args->force); });
}

}  // namespace quenlor::cli
