// `quenlor import-mdb`, `quenlor user import` and doctor's word on a legacy
// file, run as the built binary against a ready machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "tests/support/account_fixture.h"
#include "tests/support/cli_runner.h"
#include "tests/support/jet_writer.h"

namespace quenlor::testing {
namespace {

// Returns an empty string on a match, so that EXPECT_EQ(Contains(...), "") prints the wanted text
// and the command's whole output when it fails.
std::string Contains(const Outcome& o, const std::string& text) {
  return o.output.find(text) != std::string::npos ? "" : "missing \"" + text + "\" in:\n" + o.output;
}

// Counts inactive rows too, as the query has no WHERE: the legacy file's 3 accounts, 1 of them
// inactive, count as 3 after an import.
int64_t Count(AccountMachine& m) { return m.Query("SELECT COUNT(*) FROM UcAccount").rows[0][0].integer(); }

TEST(CliImportMdbTest, DryRunSummarisesAndWritesNothingThenTheImportLogsIn) {
  AccountMachine machine;
  machine.root().Write("legacy.mdb", LegacyAccountsFile());
  const std::string file = machine.root() / "legacy.mdb";

  const Outcome dry = Quenlor(machine.root(), {"import-mdb", file, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  for (const char* text : {"(Jet 4)", "accounts: 3 (inactive: 1)", "names on more than one row: 1 (alice)",
                           "dry run: nothing was written"}) {
    EXPECT_EQ(Contains(dry, text), "");
  }
  EXPECT_EQ(Count(machine), 0);

  const Outcome run = Quenlor(machine.root(), {"import-mdb", file});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Contains(run, "3 accounts imported"), "");
  const Outcome check = Quenlor(machine.root(), {"user", "check", "\u5F20\u4E09", "--password-stdin"}, "s3cret\n");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(Contains(check, "5"), "");

  // A second import must stop at the filled table. The count of 3 below shows that it neither
  // doubled the rows nor added some of them.
  const Outcome again = Quenlor(machine.root(), {"import-mdb", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(Contains(again, "already holds 3 rows"), "");
  EXPECT_EQ(Count(machine), 3);
}

TEST(CliImportMdbTest, ADamagedFileThatCrashesTheLibraryIsAnErrorNotASignal) {
  AccountMachine machine;
  machine.root().Write("broken.mdb", LegacyAccountsFile(/*damaged=*/true));
  const Outcome o = Quenlor(machine.root(), {"import-mdb", machine.root() / "broken.mdb"});
  // Exactly 1, together with the message below, shows that the command outlived the library's
  // crash and reported it itself.
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_EQ(Contains(o, "the file is damaged: the Jet library stopped"), "");
  EXPECT_EQ(Contains(o, "nothing was imported"), "");
  EXPECT_EQ(Count(machine), 0);
}

TEST(CliImportMdbTest, TheLegacyPasswordIsReadFromStandardInputAndNeverShown) {
  AccountMachine machine;
  machine.root().Write("locked.mdb", LegacyAccountsFile(false, u"Old-Secret"));
  const std::string file = machine.root() / "locked.mdb";
  const Outcome unchecked = Quenlor(machine.root(), {"import-mdb", file, "--dry-run"});
  EXPECT_EQ(Contains(unchecked, "holds a database password; it was not checked"), "");
  // The wrong password differs from the right one in its last letter only, so the search for
  // "Old-Secre" below finds a leak of either.
  const Outcome wrong = Quenlor(machine.root(), {"import-mdb", file, "--legacy-password-stdin"}, "Old-Secrex\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(Contains(wrong, "does not match"), "");
  EXPECT_EQ(wrong.output.find("Old-Secre"), std::string::npos);
  EXPECT_EQ(Count(machine), 0);
  const Outcome right = Quenlor(machine.root(), {"import-mdb", file, "--legacy-password-stdin"}, "Old-Secret\n");
  EXPECT_EQ(right.status, 0) << right.output;
  EXPECT_EQ(Contains(right, "database password matches"), "");
  EXPECT_EQ(right.output.find("Old-Secret"), std::string::npos);
  EXPECT_EQ(Count(machine), 3);
}

TEST(CliImportMdbTest, DoctorNamesALegacyFileAndSuggestsTheImport) {
  AccountMachine machine;
  machine.root().Write("data/legacy.mdb", LegacyAccountsFile());
  machine.RegisterDataSource(machine.root() / "data/legacy.mdb");
  const Outcome o = Quenlor(machine.root(), {"doctor"});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(Contains(o, "is a legacy Jet database (.mdb)"), "");
  // The advice holds the full path of the registered file, so it can be run as printed.
  EXPECT_EQ(Contains(o, "quenlor import-mdb " + (machine.root() / "data/legacy.mdb")), "");
}

TEST(CliUserImportTest, AddsEveryLineOrNone) {
  AccountMachine machine;
  const Outcome bad = Quenlor(machine.root(), {"user", "import", "-"}, "ann:1:pw-of-ann\nbob:x:pw-of-bob\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Contains(bad, "line 2: the rights number is not a 32-bit integer"), "");
  EXPECT_EQ(Count(machine), 0);

  // A password shorter than MinPasswordLength (8 by default) needs
  // --allow-weak-password; the message never shows it.
  const Outcome weak = Quenlor(machine.root(), {"user", "import", "-"}, "ann:1:long-enough\nbob:1:pw-b\n");
  EXPECT_EQ(weak.status, 1);
  EXPECT_EQ(Contains(weak, "line 2: the password is shorter than 8 characters"), "");
  EXPECT_EQ(weak.output.find("pw-b"), std::string::npos);
  EXPECT_EQ(Count(machine), 0);

  // The password is everything after the second colon.
  const Outcome ok =
      Quenlor(machine.root(), {"user", "import", "--allow-weak-password", "-"}, "ann:1:p:w\r\n\nbob:-2:\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  // Three input lines give two accounts: the empty one is skipped. The CR before the first line
  // feed is not part of ann's password, or the login with "p:w" below would fail.
  EXPECT_EQ(Contains(ok, "2 accounts added"), "");
  Users users;
  // CheckUser returns the account's rights number on a match, so a negative result such as bob's
  // -2 can be a successful login.
  EXPECT_EQ(users.CheckUser(u"ann", u"p:w"), 1);
  EXPECT_EQ(users.CheckUser(u"bob", u""), -2);
  const ResultData stored = machine.Query("SELECT xStr1, xRight1, xIsUsed FROM UcAccount WHERE xName = 'ann'");
  EXPECT_TRUE(accounts::IsPasswordHash(stored.rows[0][0].ToText()));
  EXPECT_EQ(stored.rows[0][1], Value::Text(u"\u666E\u901A\u7528\u6237"));

  const Outcome dup = Quenlor(machine.root(), {"user", "import", "-"}, "cid:1:pw-of-cid\nann:1:pw-of-ann\n");
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(Contains(dup, "line 2: an active account named ann exists already"), "");
  EXPECT_EQ(Count(machine), 2);

  // Stored hashes move as they are.
  const std::string hash = platform::Utf16ToUtf8(accounts::HashPassword(u"moved"));
  const Outcome hashed = Quenlor(machine.root(), {"user", "import", "--hashed", "-"}, "dee:4:" + hash + "\n");
  EXPECT_EQ(hashed.status, 0) << hashed.output;
  // Logging in with the plain password shows that the hash was stored unchanged: hashed a second
  // time, it would no longer match "moved".
  EXPECT_EQ(users.CheckUser(u"dee", u"moved"), 4);
  std::string costly = hash;
  // Replaces the memory cost between "m=" and ",t=". Argon2 counts it in KiB, so 4194304 asks for
  // 4 GiB: the hash is well formed, but every check against it would need that much memory.
  costly.replace(costly.find("m="), costly.find(",t=") - costly.find("m="), "m=4194304");
  // The three have no Argon2id prefix, a prefix with nonsense after it, and an excessive cost.
  // They all get the same message.
  for (const std::string& broken_hash : {std::string("plain"), std::string("$argon2id$v=19$broken"), costly}) {
    const Outcome not_hash = Quenlor(machine.root(), {"user", "import", "--hashed", "-"}, "eve:4:" + broken_hash + "\n");
    EXPECT_EQ(not_hash.status, 1);
    EXPECT_EQ(Contains(not_hash, "line 1: not an Argon2id hash"), "");
  }
}

}  // namespace
}  // namespace quenlor::testing
