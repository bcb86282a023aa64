// Settings: the file's syntax, the defaults, and the rule that keeps the
// database password out of files that others can read.
#include "platform/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace quenlor::platform {
namespace {

using quenlor::testing::kNobody;
using quenlor::testing::RunUnprivileged;
using quenlor::testing::TempRoot;
using State = Settings::PasswordState;

// One text mixes a byte order mark, CRLF and LF line ends, both comment signs, a blank line and
// names in odd case, so that the rules are tested together and not just one by one.
TEST(SettingsTest, ParsesNamesValuesAndComments) {
  Settings s;
  s.root = "/r";
  std::string error;
  // Held as a view because the offsets in password_line are checked against these same bytes
  // further down.
  const std::string_view text =
      "\xEF\xBB\xBF# comment\r\n"
      "  ; another = comment\n"
      "\n"
      "  databasePASSWORD =  p#ss;w=rd  \r\n"
      "CodePage=GBK\n"
      "SystemDirectory = win/system32/\n"
      "Registry = /abs/reg\n"
      "readfrom = Standby\n"
      "Unknown = ignored\n";
  // Succeeds in spite of the line named Unknown: such a line is noted in `problems` but is no
  // failure.
  ASSERT_TRUE(ParseSettingsText(text, s, &error)) << error;
  EXPECT_EQ(s.password_state, State::kSet);
  // The '#', the ';' and the second '=' survive, since comments start only at the head of a line
  // and only the first '=' splits. The two blanks before the value and the blanks and '\r' after
  // it are gone.
  EXPECT_EQ(s.DatabasePassword(), "p#ss;w=rd");
  // The password line is told by its place in the text given, byte order
  // mark included, without the blanks around it.
  ASSERT_TRUE(s.password_line.has_value());
  // The span keeps the name as spelled and both blanks after the '=', because only the ends of the
  // line are trimmed.
  EXPECT_EQ(text.substr(s.password_line->offset, s.password_line->size), "databasePASSWORD =  p#ss;w=rd");
  EXPECT_EQ(s.code_page, "GBK");
  // Joined to the root "/r" set above, with the slash at the end dropped.
  EXPECT_EQ(s.system_directory, "/r/win/system32");
  EXPECT_EQ(s.registry_directory, "/abs/reg");
  EXPECT_EQ(s.read_from, Settings::ReadFrom::kStandby);
  // The last of a repeated name wins.
  ASSERT_TRUE(ParseSettingsText("CodePage = GBK\ncodepage = UTF-8\n", s, &error));
  // `s` is used again without a reset, so UTF-8 here has overridden GBK from the first text as
  // well as from the line just before it.
  EXPECT_EQ(s.code_page, "UTF-8");
}

// Only yes and no, in either case of letters, are accepted. "1" and an empty value fail the parse
// and leave the default of false, and a later no takes back an earlier yes.
TEST(SettingsTest, AnUnverifiedServerIsAllowedOnlyWhenSaidSo) {
  struct Case {
    const char* text;
    bool parses, allowed;
  } cases[] = {
      {"", true, false},
      {"AllowUnverifiedServer = yes\n", true, true},
      {"allowunverifiedserver = YES\n", true, true},
      {"AllowUnverifiedServer = yes\nAllowUnverifiedServer = no\n", true, false},
      {"AllowUnverifiedServer = 1\n", false, false},
      {"AllowUnverifiedServer =\n", false, false},
  };
  for (const Case& c : cases) {
    // A new object for each case, or a yes from one case would still be in force in the next.
    Settings s;
    std::string error;
    EXPECT_EQ(ParseSettingsText(c.text, s, &error), c.parses) << c.text << error;
    EXPECT_EQ(s.allow_unverified_server, c.allowed) << c.text;
  }
}

TEST(SettingsTest, BadLinesAreReportedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"CodePage = GBK\njust words\n", "line 2: "},
      {"= value\n", "line 1: "},
      {"\n\nCodePage = NO-SUCH-PAGE\n", "line 3: "},
      {"SystemDirectory =\n", "line 1: "},
      {"ReadFrom = primary\nReadFrom = replica\n", "line 2: "},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseSettingsText(c.text, s, &error)) << c.text;
    // With a start position of 0, rfind can match only at the beginning, so this is a "starts
    // with" test; the wording after the line number is left open.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  Settings s;
  // A null `error` is allowed; the return value still tells of the failure.
  EXPECT_FALSE(ParseSettingsText("CodePage = NO-SUCH-PAGE\n", s, nullptr));
  EXPECT_EQ(s.code_page, "UTF-8");  // a refused code page is not taken
  EXPECT_EQ(s.read_from, Settings::ReadFrom::kPrimary);  // the default
}

// The first text holds unknown names among good settings and parses; the second has nothing but
// bad lines and fails. Both must list each line that was not taken.
TEST(SettingsTest, EveryLineNotTakenIsListed) {
  Settings s;
  EXPECT_EQ(s.min_password_length, kDefaultMinPasswordLength);
  ASSERT_TRUE(ParseSettingsText(
      "DatabasePasword = x\nCodePage = GBK\nBusyTimeout = 250\nFuture = 1\nminpasswordlength = 12\n", s, nullptr));
  EXPECT_EQ(s.busy_timeout_ms, 250);
  EXPECT_EQ(s.min_password_length, 12);
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(s.problems[0].rfind("line 1: unknown setting \"DatabasePasword\"", 0), 0u) << s.problems[0];
  EXPECT_EQ(s.problems[1].rfind("line 4: unknown setting \"Future\"", 0), 0u) << s.problems[1];
  // The misspelt name must not be taken for DatabasePassword, so no password is set.
  EXPECT_EQ(s.password_state, State::kAbsent);

  Settings bad;
  EXPECT_FALSE(ParseSettingsText(
      "CodePage = GKB\njunk\nBusyTimeout = -1\nBusyTimeout = 5s\nMinPasswordLength = eight\n", bad, nullptr));
  // One entry for each line: an unknown code page, a line without '=', a negative number, a number
  // with a unit and a word. All five appear only because parsing goes on after the first failure.
  EXPECT_EQ(bad.problems.size(), 5u);
  // The refused values have left the fields at their defaults.
  EXPECT_EQ(bad.min_password_length, kDefaultMinPasswordLength);
  EXPECT_EQ(bad.code_page, "UTF-8");
  EXPECT_EQ(bad.busy_timeout_ms, kDefaultBusyTimeoutMs);
}

// The root directory is deleted before loading. ReadSettings does not treat a root that is not
// found as refused, so the defaults come back with paths built from the root's name alone.
TEST(SettingsTest, DefaultsForAMissingRootAndNothingWritten) {
  TempRoot root;
  std::filesystem::remove_all(root.path());
  Settings s = LoadSettings();
  EXPECT_EQ(s.root, root.path());
  EXPECT_FALSE(s.settings_file_found);
  EXPECT_EQ(s.system_directory, root / "system32");
  EXPECT_EQ(s.registry_directory, root / "registry");
  EXPECT_EQ(s.code_page, "UTF-8");
  EXPECT_EQ(s.password_state, State::kAbsent);
  // Loading must not have created the directory on the way.
  EXPECT_FALSE(std::filesystem::exists(root.path()));
}

// The modes differ in which bits they add. Read for others (0004) costs only the password; write
// for the group (0020) or for others (0002) costs the whole file. 0666 has both kinds and counts
// as untrusted, since the trust check comes before anything is read.
TEST(SettingsTest, PasswordOnlyFromFilesOthersCannotRead) {
  // A file others can read keeps its other settings but not its password; a
  // file its group or others can write is not trusted at all.
  enum Outcome { kUsed, kPasswordRefused, kUntrusted };
  struct Case {
    mode_t mode;
    Outcome outcome;
  } cases[] = {
      {0600, kUsed},           {0640, kUsed},           {0400, kUsed},
      {0604, kPasswordRefused}, {0644, kPasswordRefused}, {0660, kUntrusted},
      {0620, kUntrusted},      {0602, kUntrusted},      {0666, kUntrusted},
  };
  // The password file variable is cleared as well, because a file named there would replace
  // DatabasePassword and hide what the modes do.
  TempRoot root;
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The text is the same in each pass and only the mode changes. The mode is part of FileStamp,
    // so settings cached in one pass do not match the next.
    root.Write("quenlor.conf", "DatabasePassword = s3cret-pw\nCodePage = GBK\n", c.mode);
    Settings s = LoadSettings();
    // Checked for every outcome: a password may show up only where the file was good enough to
    // use.
    EXPECT_TRUE(s.DatabasePassword().empty() || c.outcome == kUsed);
    // These messages are meant to be shown to people, so they may name the file but must not quote
    // the password.
    EXPECT_EQ(s.problem.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(s.lookup_refused.find("s3cret-pw"), std::string::npos);
    switch (c.outcome) {
      case kUsed:
        EXPECT_EQ(s.password_state, State::kSet);
        EXPECT_EQ(s.DatabasePassword(), "s3cret-pw");
        EXPECT_EQ(s.code_page, "GBK");
        EXPECT_EQ(s.lookup_refused, "");
        break;
      case kPasswordRefused:
        EXPECT_EQ(s.password_state, State::kRefused);
        EXPECT_EQ(s.code_page, "GBK");  // the other settings still count
        // The source is recorded before the mode is checked, so a refused password can still be
        // traced to its file.
        EXPECT_EQ(s.password_source, root / "quenlor.conf");
        EXPECT_NE(s.problem.find("others"), std::string::npos) << s.problem;
        EXPECT_EQ(s.lookup_refused, "");
        break;
      case kUntrusted:
        // Absent and not refused: ReadSettings returns before it parses an untrusted file, so it
        // never learns that a password is in it.
        EXPECT_EQ(s.password_state, State::kAbsent);
        EXPECT_EQ(s.code_page, "UTF-8");  // nothing in it is used
        EXPECT_NE(s.lookup_refused.find(root / "quenlor.conf"), std::string::npos) << s.lookup_refused;
        EXPECT_NE(s.lookup_refused.find("can write"), std::string::npos) << s.lookup_refused;
        break;
    }
  }
}

// Whoever could write a link of the settings, or put something other than a
// file there, could steer the lookup: every such case refuses it as a whole
// and names the link. The owner cases need root (as CI runs), which can give
// a file to uid 65534.
struct Refusal {
  const char* name;
  // Runs after a good settings file has been written, which it may change or replace.
  std::function<void(const TempRoot&)> setup;
  const char* named;  // the path the refusal names, under the root ("" = the root)
  bool refused;
};

// Each case starts from a good file with a password and code page GBK. If the lookup is refused,
// seeing neither of them proves that nothing from the file was used.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
    root.Write("quenlor.conf", "DatabasePassword = pw\nCodePage = GBK\n", 0600);
    c.setup(root);
    Settings s = LoadSettings();
    // Only the absence of a refusal is checked here, because a setup may have replaced the file
    // and with it the code page.
    if (!c.refused) {
      EXPECT_EQ(s.lookup_refused, "");
      continue;
    }
    const std::string named = *c.named == '\0' ? root.path() : root / c.named;
    // The message must begin with the path, so that whoever reads it knows which file or directory
    // to look at.
    EXPECT_EQ(s.lookup_refused.rfind(named, 0), 0u) << s.lookup_refused;
    EXPECT_EQ(s.password_state, State::kAbsent);
    EXPECT_EQ(s.DatabasePassword(), "");
    EXPECT_EQ(s.code_page, "UTF-8");
  }
}

TEST(SettingsTest, RootAndSettingsFileOthersCouldSteerAreRefused) {
  // Returns a setup function for the given mode. The mode is captured by value, as that function
  // runs long after this call has returned.
  auto chmod_root = [](mode_t mode) { return [mode](const TempRoot& r) { ::chmod(r.path().c_str(), mode); }; };
  // Removes the good file before calling `make`, since mkfifo, symlink and mkdir all fail on a
  // path that exists.
  auto replace = [](std::function<void(const std::string&)> make) {
    return [make](const TempRoot& r) {
      ::unlink((r / "quenlor.conf").c_str());
      make(r / "quenlor.conf");
    };
  };
  // The two size cases lie on either side of kMaxSettingsFileBytes: 65535 '#' and a newline make
  // 65536 bytes, which is still read, and one '#' more makes 65537, which is refused. The leading
  // '#' turns the text into a comment, so only its size matters.
  ExpectRefusals({
      {"root 0755 under /tmp", chmod_root(0755), "", false},
      {"root writable by its group", chmod_root(0775), "", true},
      {"root writable by others, sticky", chmod_root(01777), "", true},
      {"settings a FIFO", replace([](const std::string& p) { ::mkfifo(p.c_str(), 0600); }), "quenlor.conf", true},
      {"settings a link to /dev/zero", replace([](const std::string& p) { ::symlink("/dev/zero", p.c_str()); }),
       "quenlor.conf", true},
      {"settings a link to a good file",
       [](const TempRoot& r) {
         // The target would be accepted by itself; it is the link that is refused, as ReadSettings
         // opens the settings file with Links::kRefuse.
         r.Write("elsewhere.conf", "CodePage = GBK\n", 0600);
         ::unlink((r / "quenlor.conf").c_str());
         ::symlink((r / "elsewhere.conf").c_str(), (r / "quenlor.conf").c_str());
       },
       "quenlor.conf", true},
      {"settings a directory", replace([](const std::string& p) { ::mkdir(p.c_str(), 0700); }), "quenlor.conf",
       true},
      {"settings of exactly 64 KiB",
       [](const TempRoot& r) { r.Write("quenlor.conf", std::string(64 * 1024 - 1, '#') + "\n", 0600); },
       "quenlor.conf", false},
      {"settings over 64 KiB",
       [](const TempRoot& r) { r.Write("quenlor.conf", std::string(64 * 1024, '#') + "\n", 0600); },
       "quenlor.conf", true},
  });
}

TEST(SettingsTest, RootOrSettingsFileOfAnotherOwnerAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  auto give = [](const char* rel) {
    return [rel](const TempRoot& r) {
      const std::string path = *rel == '\0' ? r.path() : r / rel;
      // ASSERT_EQ needs a function returning void, and a failure leaves only this lambda: the case
      // then goes on with the owner unchanged.
      ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
    };
  };
  ExpectRefusals({
      {"root owned by another user", give(""), "", true},
      {"settings owned by another user", give("quenlor.conf"), "quenlor.conf", true},
  });
}

// Unlike an untrusted settings file, a bad password file is reported through password_state and
// `problem`; what is lost is the password.
TEST(SettingsTest, PasswordFileOthersCouldSteerIsRefused) {
  struct Case {
    const char* name;
    // Receives the root and the full path of the file "pw" in it, which it must create.
    std::function<void(const TempRoot&, const std::string&)> make;
    bool needs_root;
  } cases[] = {
      {"a FIFO", [](const TempRoot&, const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false},
      {"a link to /dev/zero", [](const TempRoot&, const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
       false},
      {"over 64 KiB", [](const TempRoot& r, const std::string&) { r.Write("pw", std::string(65 * 1024, 'x'), 0600); },
       false},
      {"owned by another user",
       [](const TempRoot& r, const std::string& p) {
         r.Write("pw", "secret\n", 0600);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // run by CI, which is root
    TempRoot root;
    root.Write("quenlor.conf", "CodePage = GBK\n", 0600);
    const std::string file = root / "pw";
    c.make(root, file);
    ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", file.c_str(), 1);
    // The variable is unset right after this call, so that no later case or test takes its
    // password from this file.
    Settings s = LoadSettings();
    ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
    EXPECT_EQ(s.password_state, State::kRefused);
    EXPECT_EQ(s.DatabasePassword(), "");
    // ReadSettings puts its own words after the message of the failed check, so the path stays in
    // front.
    EXPECT_EQ(s.problem.rfind(file, 0), 0u) << s.problem;
  }
  // A link to a trusted file is followed: secret stores mount them so.
  TempRoot root;
  // The mode that counts is that of this target, 0600, because the stamp and the trust check use
  // the opened file and not the link.
  root.Write("real-pw", "linked\n", 0600);
  ::symlink((root / "real-pw").c_str(), (root / "pw").c_str());
  ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", (root / "pw").c_str(), 1);
  Settings s = LoadSettings();
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
  EXPECT_EQ(s.password_state, State::kSet);
  EXPECT_EQ(s.DatabasePassword(), "linked");
}

TEST(SettingsTest, ASettingsFileThatCannotBeReadIsAnErrorNotAbsent) {
  // As root the child becomes uid 65534, for whom a root-owned 0600 file is
  // unreadable; unprivileged, mode 0000 makes it unreadable to its owner.
  TempRoot root;
  ::chmod(root.path().c_str(), 0755);
  // The root is 0755 so that the child can get as far as the file; the refusal then comes from the
  // file's own mode.
  root.Write("quenlor.conf", "CodePage = GBK\n", ::geteuid() == 0 ? 0600 : 0000);
  // The child reports through its exit code: 1 means the refusal did not give the reason, 2 that
  // something from the file was used, 0 that all is well.
  const int status = RunUnprivileged([] {
    Settings s = LoadSettings();
    if (s.lookup_refused.find("Permission denied") == std::string::npos) return 1;
    if (s.password_state == State::kSet || s.code_page != "UTF-8") return 2;  // nothing from it is used
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// "from-conf" is expected in no case, not even when the password file is missing or refused: once
// the variable names a file, DatabasePassword is no fallback.
TEST(SettingsTest, PasswordFileOverridesTheSetting) {
  TempRoot root;
  root.Write("quenlor.conf", "DatabasePassword = from-conf\n", 0600);
  const std::string file = root / "secret";
  ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", file.c_str(), 1);
  struct Case {
    const char* content;  // nullptr: no file
    mode_t mode;
    State state;
    const char* password;
  } cases[] = {
      {"from-file\nsecond line\n", 0600, State::kSet, "from-file"},
      {"crlf\r\n", 0640, State::kSet, "crlf"},
      {"no line end", 0400, State::kSet, "no line end"},
      {"visible\n", 0644, State::kRefused, ""},
      {"group-writable\n", 0620, State::kRefused, ""},
      {nullptr, 0, State::kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // Removed first, so that the case without content really finds no file.
    std::filesystem::remove(file);
    if (c.content != nullptr) root.Write("secret", c.content, c.mode);
    Settings s = LoadSettings();
    EXPECT_EQ(s.password_state, c.state);
    EXPECT_EQ(s.DatabasePassword(), c.password);
    // Holds for refused files too, as the source is set before the file is opened.
    EXPECT_EQ(s.password_source, file);
    if (c.state == State::kRefused) {
      EXPECT_FALSE(s.problem.empty());
    }
  }
  ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
}

// Loads right after each change, when a cache is most easily out of date. Settings from a file
// changed within the last 100 ms are not kept, because FileStamp::Trustworthy rejects its stamp,
// so the next call reads again.
TEST(SettingsTest, ChangesToTheFileAreSeen) {
  TempRoot root;
  root.Write("quenlor.conf", "CodePage = GBK\n", 0600);
  EXPECT_EQ(LoadSettings().code_page, "GBK");
  root.Write("quenlor.conf", "CodePage = BIG5\n", 0600);  // same size, same inode
  EXPECT_EQ(LoadSettings().code_page, "BIG5");
  root.Write("quenlor.conf", "DatabasePassword = x\n", 0600);
  EXPECT_EQ(LoadSettings().password_state, State::kSet);
  ::chmod((root / "quenlor.conf").c_str(), 0644);
  // chmod leaves the contents and the modification time alone, but the mode and the change time
  // are in the stamp too, so the file is read again and 0644 now costs the password.
  EXPECT_EQ(LoadSettings().password_state, State::kRefused);
}

}  // namespace
}  // namespace quenlor::platform
