// `quenlor group GROUP`: shares the located embedded database with a service
// group, as `quenlor init --group` sets up a new root (see group_access.h):
// its members may then check logins and list accounts, and only the owner may
// change them. The database first moves to the rollback journal, which is
// refused while another process has it open; nothing else has changed then.
#include <iostream>
#include <stdexcept>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"
#include "platform/settings/settings.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/group_access.h"

namespace quenlor::cli {

namespace {

void RunGroup(const std::string& group) {
  Users users;  // locates the database the component would use
  const std::u16string_view connection = accounts::Maintenance::ConnectionText(users);
  if (connection.empty()) {
    FailOnRoot("group", NotLocatedReason());
    return;
  }
  try {
    const gid_t gid = ResolveGroup(group);
    engines::OpenParams located = data::ParseJetConnectionText(connection);
    if (engines::IsServerDataSource(located.data_source)) {
      throw std::runtime_error(
          "the located database is on a server; give the service a role of its own that may only read the "
          "account table, in a machine root of its own");
    }
    const std::string database = located.data_source;
    located.busy_timeout_ms = 0;
    engines::SetSqlCipherJournal(located, engines::Journal::kRollback);
    const platform::Settings settings = platform::LoadSettings();
    ShareWithGroup(settings.root, settings.settings_path, database, gid);
    std::cout << "the members of the group " << group << " may now check logins and list the accounts of "
              << database << "; only its owner may change them\n"
              << "  settings: " << settings.settings_path << " (mode 0640)\n"
              << "  database: " << database << " (mode 0640, rollback journal)\n";
    if (!settings.password_source.empty() && settings.password_source != settings.settings_path) {
      std::cout << "  the database password comes from " << settings.password_source
                << ": give the group read access to it too\n";
    }
  } catch (const std::exception& e) {
    Fail(std::string("group: ") + e.what());
  }
}

}  // namespace

void AddGroupCommand(CLI::App& app) {
  auto group = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "group",
      "Let a service group check logins and list the accounts of the located database, without changing "
      "them: quenlor.conf and the database become readable by it, and the database moves to the rollback "
      "journal (refused while another process uses it)");
  cmd->add_option("GROUP", *group, "the group, by name or number")->required();
  AddHelp(cmd, {"sudo quenlor group mail", "quenlor --root /srv/q group 1001"});
  cmd->callback([group] { RunGroup(*group); });
}

}  // namespace quenlor::cli
