// `quenlor user import FILE|-`: accounts from name:right:password lines in
// bulk into the located database, hashed on all cores, in one transaction.
#include <sodium.h>

#include <cerrno>
#include <cstdint>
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
#include "platform/fs/fs.h"
#include "quenlor/users.hpp"
#include "tools/quenlor/account_export.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/progress.h"

namespace quenlor::cli {

namespace {

// What a file of account lines may hold: far more lines than any site has.
constexpr size_t kMaxInputBytes = size_t{1} << 30;

struct UserImportArgs {
  std::string file;
  bool hashed = false;
  bool allow_duplicate = false;
  bool allow_weak_password = false;
};

// Holds the clear text read for an import and wipes it afterwards.
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};
// The accounts parsed for an import; each password form wipes itself.
struct ParsedAccounts {
  std::vector<accounts::BulkAccount> rows;
};

// A hash the component will verify: "$argon2id$..." exactly as libsodium
// writes it, within the verify bounds.
bool IsStoredArgon2idHash(const std::u16string& text) {
  std::string ascii;
  for (char16_t c : text) {
    if (c > 0x7F) return false;
    ascii.push_back(static_cast<char>(c));
  }
  const std::optional<accounts::HashParameters> parameters = accounts::ParsePasswordHash(ascii);
  return parameters && parameters->algorithm == accounts::HashAlgorithm::kArgon2id &&
         accounts::WithinVerifyBounds(*parameters);
}

std::optional<int32_t> ParseRight(std::string_view text) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Parses "name:right:password" lines (the password may hold ':'). Returns
// false after reporting the first bad line; no line's password is shown.
bool ParseAccountLines(std::string_view input, bool hashed, bool allow_weak, Users& users,
                       ParsedAccounts& out, std::vector<size_t>& line_of) {
  size_t line_no = 0;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(at, end - at);
    at = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      Fail(where + "expected name:right:password");
      return false;
    }
    std::u16string name, password;
    if (!platform::FromCodePageStrict(line.substr(0, first), "UTF-8", name) ||
        !platform::FromCodePageStrict(line.substr(second + 1), "UTF-8", password)) {
      Fail(where + "not valid UTF-8");
      return false;
    }
    if (name.empty()) {
      Fail(where + "the name is empty");
      return false;
    }
    const std::optional<int32_t> right = ParseRight(line.substr(first + 1, second - first - 1));
    if (!right) {
      Fail(where + "the rights number is not a 32-bit integer");
      return false;
    }
    accounts::BulkAccount a;
    a.name = Value::Text(std::move(name));
    a.right = Value::Text(platform::Utf8ToUtf16(std::to_string(*right)));
    a.right_label = Value::Text(accounts::kDefaultRightLabel);
    a.is_used = Value::Text(u"1");
    a.hashed = hashed;
    if (!hashed && !allow_weak) {
      const std::string weak = WeakPasswordProblem(password);
      if (!weak.empty()) {
        sodium_memzero(password.data(), password.size() * sizeof(char16_t));
        Fail(where + weak);
        return false;
      }
    }
    if (hashed) {
      if (!IsStoredArgon2idHash(password)) {
        Fail(where + "not an Argon2id hash (--hashed expects the stored $argon2id$... form)");
        return false;
      }
      a.password = platform::TakeSecret(std::move(password));
    } else {
      // Stored as AddUser stores it: the hash of the object's password form.
      a.password = platform::TakeSecret(users.CharToDBCS(password));
      sodium_memzero(password.data(), password.size() * sizeof(char16_t));
    }
    out.rows.push_back(std::move(a));
    line_of.push_back(line_no);
  }
  return true;
}

// Rows that `quenlor user export` wrote come back as they were: their ids,
// stored password forms and every value, into an empty table.
void ImportExported(Users& users, std::string_view text) {
  try {
    (void)ParseAccountExport(text);
  } catch (const std::exception& e) {
    Fail(std::string(e.what()) + "; nothing was imported");
    return;
  }
  const std::optional<std::u16string_view> conn = LocatedDatabase(users, "user import");
  if (!conn) return;
  try {
    const int64_t written = ImportAccounts(*conn, text);
    std::cout << written << (written == 1 ? " account" : " accounts") << " imported with their ids\n";
  } catch (const std::exception& e) {
    FailOnRoot("user import", std::string(e.what()) + " (nothing was imported)");
  }
}

void RunUserExport(const std::string& file, bool force) {
  Users users;
  const std::optional<std::u16string_view> conn = LocatedDatabase(users, "user export");
  if (!conn) return;
  std::string text;
  size_t count = 0;
  try {
    text = ExportAccounts(*conn, count);
  } catch (const std::exception& e) {
    FailOnRoot("user export", e.what());
    return;
  }
  if (file == "-") {
    std::cout << text << std::flush;
  } else {
    // The stored password forms are in it: private, whole or absent.
    const platform::fs::Status written = platform::fs::ReplaceFile(
        file, text, 0600, force ? platform::fs::Replace::kAlways : platform::fs::Replace::kOnlyIfAbsent);
    sodium_memzero(text.data(), text.size());
    if (!written.ok()) {
      Fail(written.error_number() == EEXIST ? file + " exists already; --force replaces it" : written.message());
      return;
    }
    std::cerr << count << (count == 1 ? " account" : " accounts") << " exported to " << file << "\n";
  }
}

void RunUserImport(const UserImportArgs& args) {
  WipedText input;
  if (args.file == "-") {
    input.text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    // The administrator names the file: links are followed, but it must be
    // a regular file of a bounded size.
    platform::fs::OpenFile file;
    platform::fs::Status read = platform::fs::OpenRegular(args.file, platform::fs::Links::kFollow, file);
    if (read.ok()) read = platform::fs::ReadAll(file, args.file, kMaxInputBytes, input.text);
    if (!read.ok()) {
      Fail(read.message());
      return;
    }
  }
  Users users;
  if (IsAccountExport(input.text)) {
    ImportExported(users, input.text);
    return;
  }
  ParsedAccounts parsed;
  std::vector<size_t> line_of;
  if (!ParseAccountLines(input.text, args.hashed, args.allow_weak_password, users, parsed, line_of)) {
    std::cerr << "quenlor: nothing was imported\n";
    return;
  }
  const std::optional<std::u16string_view> conn = LocatedDatabase(users, "user import");
  if (!conn) return;
  try {
    if (!args.allow_duplicate) {
      std::map<std::u16string, size_t> seen;
      for (const std::u16string& n : accounts::ActiveNames(*conn)) seen.emplace(n, 0);
      for (size_t i = 0; i < parsed.rows.size(); ++i) {
        const auto [it, fresh] = seen.emplace(parsed.rows[i].name.text(), line_of[i]);
        if (!fresh) {
          Fail("line " + std::to_string(line_of[i]) + ": an active account named " +
               Printable(parsed.rows[i].name.text()) + " exists already" +
               (it->second ? " (line " + std::to_string(it->second) + ")" : std::string()) +
               "; nothing was imported (--allow-duplicate permits it)");
          return;
        }
      }
    }
    accounts::ParallelHasher hasher;
    ProgressLine progress("hashing passwords");
    const int64_t written = accounts::WriteAccounts(
        *conn, parsed.rows, accounts::IdPolicy::kAssign, hasher,
        [&](size_t done, size_t total) { progress.Update(done, total); });
    progress.Finish();
    std::cout << written << (written == 1 ? " account" : " accounts") << " added\n";
  } catch (const std::exception& e) {
    FailOnRoot("user import", std::string(e.what()) + " (nothing was imported)");
  }
}

}  // namespace

void AddUserImportCommand(CLI::App& app) {
  CLI::App* user = app.get_subcommand("user");
  auto lines = std::make_shared<UserImportArgs>();
  CLI::App* import = user->add_subcommand(
      "import", "Add accounts from name:right:password lines (a file, or - for standard input), all or none");
  import->add_option("FILE", lines->file, "the file of accounts, or - for standard input")->required();
  import->add_flag("--hashed", lines->hashed, "the third field is a stored Argon2id hash, not a password");
  import->add_flag("--allow-duplicate", lines->allow_duplicate,
                   "add names that an active account (or another line) already has");
  import->add_flag("--allow-weak-password", lines->allow_weak_password,
                   "accept passwords shorter than MinPasswordLength of quenlor.conf (default 8 characters)");
  AddHelp(import, {"quenlor user import accounts.txt", "printf 'alice:5:correct-horse\\n' | quenlor user import -"},
          "Exit codes: 0 every line added; 1 refused or failed, nothing was added; 2 usage error.");
  import->callback([lines] { RunUserImport(*lines); });

  struct ExportArgs {
    std::string file = "-";
    bool force = false;
  };
  auto out = std::make_shared<ExportArgs>();
  CLI::App* exported = user->add_subcommand(
      "export",
      "Write every account (ids, names, stored password hashes, rights, labels, active state; Null kept apart "
      "from empty) as JSON lines that `quenlor user import` reads back into an empty database");
  exported->add_option("FILE", out->file, "the file to write (mode 0600), or - for standard output (the default)");
  exported->add_flag("--force", out->force, "replace FILE when it exists");
  AddHelp(exported,
          {"quenlor user export accounts.jsonl", "quenlor user export - | ssh other quenlor user import -",
           "quenlor --root /srv/new user import accounts.jsonl"},
          "Exit codes: 0 every account written; 1 refused or failed (an existing FILE without --force), nothing "
          "written; 2 usage error.");
  exported->callback([out] { RunUserExport(out->file, out->force); });
}

}  // namespace quenlor::cli
