// `quenlor import-mdb FILE`: the accounts of a legacy Jet file in bulk into
// the located database, hashed on all cores, in one transaction.
#include <sodium.h>

#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/bulk_import.h"
#include "dll/Quenlor/accounts/password_hash.h"
#include "platform/codepage/codepage.h"
#include "platform/jet/jet_file.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/progress.h"

namespace quenlor::cli {

namespace {

// Reads the accounts of a legacy Jet file, prints what it found and, unless this is a dry run,
// writes them into the located database. AddImportMdbCommand binds the options to one shared
// ImportMdbArgs, and its callback hands that to RunImportMdb. The run takes the optional password
// first, then the file, and looks for the target database only after the summary is out. A failed
// step reports itself and ends the run, so the write is reached only with a fully read file.
struct ImportMdbArgs {
  std::string file;
  std::string code_page;
  bool dry_run = false;
  bool legacy_password_stdin = false;
};

// A list for the summary: the first few items, then how many more.
template <typename T, typename Show>
std::string Listing(const std::vector<T>& items, Show show) {
  // With 12 items the loop joins the first ten with commas and the tail becomes ", ... (2 more)".
  // Exactly ten items get no tail, and an empty list gives an empty string.
  constexpr size_t kShown = 10;
  std::string out;
  for (size_t i = 0; i < items.size() && i < kShown; ++i) out += (i ? ", " : "") + show(items[i]);
  if (items.size() > kShown) out += ", ... (" + std::to_string(items.size() - kShown) + " more)";
  return out;
}

void PrintSummary(const std::string& file, const accounts::JetAccounts& found, bool password_checked) {
  std::cout << "file: " << file << " (" << found.format;
  if (!found.code_page.empty()) std::cout << ", code page " << found.code_page;
  std::cout << ")\n";
  std::cout << "accounts: " << found.accounts.size() << " (inactive: " << found.inactive << ")\n";
  if (!found.duplicate_names.empty()) {
    std::cout << "names on more than one row: " << found.duplicate_names.size() << " ("
              << Listing(found.duplicate_names, [](const std::u16string& n) { return Printable(n); }) << ")\n";
  }
  if (!found.unusable_rights.empty()) {
    std::cout << "rows whose xRight is Null or not an integer (they cannot log in): "
              << found.unusable_rights.size() << " (xID "
              << Listing(found.unusable_rights, [](int64_t id) { return std::to_string(id); }) << ")\n";
  }
  // The match is not tested here: the caller passes true when a password was given, and gets this
  // far only if ReadJetAccounts took that password and did not raise.
  if (password_checked) {
    std::cout << "the file's database password matches\n";
  } else if (found.has_password) {
    std::cout << "the file's header holds a database password; it was not checked (--legacy-password-stdin)\n";
  }
}

void RunImportMdb(const ImportMdbArgs& args) {
  // No value means that no password was asked for, which is not the same as an empty one; both the
  // read and the summary depend on the difference.
  std::optional<std::u16string> legacy_password;
  if (args.legacy_password_stdin) {
    try {
      const platform::Secret line = ReadSecretLine();
      std::u16string text;
      const bool valid = platform::FromCodePageStrict(line.view(), "UTF-8", text);
      if (!valid) {
        Fail("the legacy password is not valid UTF-8");
        return;
      }
      legacy_password = std::move(text);
    } catch (const std::exception& e) {
      Fail(std::string("cannot read the legacy password: ") + e.what());
      return;
    }
  }
  // Declared outside the try block because the summary and the import use it after the mapped file
  // has gone out of scope.
  accounts::JetAccounts found;
  try {
    const jet::MappedFile file = jet::MapFile(args.file);
    // An empty --code-page becomes nullopt, which leaves the choice to the code page the file
    // records.
    found = accounts::ReadJetAccounts(
        file.view(), args.code_page.empty() ? std::nullopt : std::optional<std::string>(args.code_page), legacy_password);
  } catch (const std::exception& e) {
    // This path returns before the wipe below, so it needs its own.
    if (legacy_password) sodium_memzero(legacy_password->data(), legacy_password->size() * sizeof(char16_t));
    Fail(args.file + ": " + e.what() + "; nothing was imported");
    return;
  }
  // The size is in bytes: 8 UTF-16 units take 16. Wiping overwrites the characters but leaves the
  // optional engaged, so has_value() in the next call still tells that a password was given.
  if (legacy_password) sodium_memzero(legacy_password->data(), legacy_password->size() * sizeof(char16_t));
  PrintSummary(args.file, found, legacy_password.has_value());
  // Returning here means that a dry run never looks up the target database, so its success says
  // nothing about whether that database can be found or written.
  if (args.dry_run) {
    std::cout << "dry run: nothing was written\n";
    return;
  }
  Users users;
  // The result is a view, not a string of its own, so users stays in scope until the write has
  // ended.
  const std::optional<std::u16string_view> conn = LocatedDatabase(users, "import-mdb");
  if (!conn) return;
  try {
    accounts::ParallelHasher hasher;
    ProgressLine progress("hashing passwords");
    const int64_t written = accounts::WriteAccounts(
        *conn, found.accounts, accounts::IdPolicy::kKeep, hasher,
        [&](size_t done, size_t total) { progress.Update(done, total); });
    progress.Finish();
    std::cout << written << (written == 1 ? " account" : " accounts") << " imported\n";
  } catch (const std::exception& e) {
    FailOnRoot("import-mdb", std::string(e.what()) + " (nothing was imported)");
  }
}

}  // namespace

void AddImportMdbCommand(CLI::App& app) {
  // Parsing fills these fields after this function has returned. The options hold references into
  // the struct, and the callback's copy of the pointer keeps it alive for them.
  auto mdb = std::make_shared<ImportMdbArgs>();
  CLI::App* cmd = app.add_subcommand(
      "import-mdb", "Import the UcAccount table of a legacy Jet database (.mdb) into the located database");
  cmd->add_option("FILE", mdb->file, "the legacy .mdb file")->required();
  cmd->add_option("--code-page", mdb->code_page,
                  "code page of Jet 3 text (a Windows number such as 936, or a name such as GBK); "
                  "default: the one the file records");
  cmd->add_flag("--dry-run", mdb->dry_run, "read and check everything, print what would be imported, write nothing");
  cmd->add_flag("--legacy-password-stdin", mdb->legacy_password_stdin,
                "read the file's database password from one line of standard input and refuse the file "
                "unless its header holds that password");
#ifdef _WIN32
  const char* example = "quenlor import-mdb D:\\old\\accounts.mdb --dry-run";
#else
  const char* example = "quenlor import-mdb /srv/old/accounts.mdb --dry-run";
#endif
  AddHelp(cmd, {example, "quenlor import-mdb accounts.mdb --code-page 936"},
          "Exit codes: 0 imported (or checked, with --dry-run); 1 refused or failed, nothing was imported; "
          "2 usage error.");
  cmd->callback([mdb] { RunImportMdb(*mdb); });
}

}  // namespace quenlor::cli
