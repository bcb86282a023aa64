// `quenlor copy TO_ROOT`: every account of the located database, with its
// id and stored values, into the empty account table of another machine
// root's database, of either engine: what `quenlor user export` writes and
// `quenlor user import` reads back, without the file between.
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_settings.h"
#include "platform/settings/settings.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/account_export.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

// Holds the exported form (stored password hashes) and wipes it afterwards.
struct WipedExport {
  std::string text;
  ~WipedExport() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

void RunCopy(const std::string& to_root) {
  WipedExport exported;
  size_t count = 0;
  std::u16string from;
  {
    Users users;
    const std::optional<std::u16string_view> conn = LocatedDatabase(users, "copy");
    if (!conn) return;
    from = std::u16string(*conn);
    try {
      exported.text = ExportAccounts(*conn, count);
    } catch (const std::exception& e) {
      FailOnRoot("copy", std::string(e.what()) + " (nothing was copied)");
      return;
    }
  }
  // The target root alone decides its lookup and its connections' settings,
  // as for a host that names its root (the password file variable is not
  // read for it).
  const platform::ScopedMachineRoot target(std::filesystem::absolute(to_root).string());
  Users users;
  const std::optional<std::u16string_view> conn = LocatedDatabase(users, "copy");
  if (!conn) return;
  if (*conn == from) {
    Fail("copy: " + to_root + " locates the same database; nothing was copied");
    return;
  }
  try {
    const data::ConnectionSettings settings = data::ConnectionSettings::InForce();
    const data::ScopedConnectionSettings follow(settings);
    const int64_t written = ImportAccounts(*conn, exported.text);
    std::cout << written << (written == 1 ? " account" : " accounts") << " copied with their ids to the machine root "
              << to_root << "\n";
  } catch (const std::exception& e) {
    FailOnRoot("copy", std::string(e.what()) + " (nothing was copied)");
  }
}

}  // namespace

void AddCopyCommand(CLI::App& app) {
  auto to_root = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "copy",
      "Copy every account of the located database (ids, names, stored password hashes, rights, labels, active "
      "state) into the empty account table of the machine root TO_ROOT, embedded or PostgreSQL, in one "
      "transaction; new ids there continue after the largest");
  cmd->add_option("TO_ROOT", *to_root, "the machine root to copy into (set up with `quenlor init`)")->required();
  AddHelp(cmd, {"quenlor copy /etc/quenlor-pg", "quenlor --root /etc/quenlor-pg copy /srv/q"},
          "Exit codes: 0 every account copied; 1 refused or failed (a target table that holds rows), nothing "
          "copied; 2 usage error.");
  cmd->callback([to_root] { RunCopy(*to_root); });
}

}  // namespace quenlor::cli
