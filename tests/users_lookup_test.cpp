// The lookup that creating a Users object runs, against hand-made machine
// roots: the locator file, the registry value it names, the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/registry/registry.h"
#include "quenlor/users.hpp"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/machine_root_builder.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using platform::RegValue;
using testing::TempRoot;

// The Machine constructor writes this into the settings. kGoodText, Jet's default argument and
// some settings strings below spell the same password out again, so a change here has to be made
// there too.
constexpr char kPassword[] = "ab1-Cd2e3";
const std::u16string kGoodText =
    u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=C:\\data\\acc.mdb;"
    u"Jet OLEDB:Database Password=ab1-Cd2e3;";

// The expected text is joined without any quoting. A path holding a ';' therefore cannot use this
// helper, and the case for "/a;Provider=x" writes out its expected text in full.
std::u16string Jet(std::u16string_view path, std::u16string_view password = u"ab1-Cd2e3") {
  return u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=" + std::u16string(path) +
         u";Jet OLEDB:Database Password=" + std::u16string(password) + u";";
}

// Stores each unit low byte first and counts the terminator as data: u"/a" becomes 2F 00 61 00 00
// 00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Stores the bytes exactly as given, so a case can register data that lacks a terminator or is not
// text. The REG_DWORD case passes {0x2a, 0x01, 0, 0}, low byte first: 0x012A, so the path it
// expects is the decimal text "298".
RegValue Value(std::u16string name, platform::DWORD type, std::vector<uint8_t> data) {
  RegValue value;
  value.name = std::move(name);
  value.type = type;
  value.data = std::move(data);
  return value;
}

// The stored size is not what the length cases measure: 1023 'p' characters take 2048 bytes here,
// terminator included, and still fit, because they come to 1023 bytes and a NUL in the code page.
RegValue Sz(std::u16string name, std::u16string_view text) {
  return Value(std::move(name), platform::REG_SZ, Utf16Bytes(text));
}

// A machine root: settings, locator and registry as the test asks.
class Machine : public testing::MachineRootBuilder {
 public:
  // Sets up all but the registry value, so a lookup on a new Machine ends without a database until
  // a test calls Set.
  Machine() {
    Settings("DatabasePassword = " + std::string(kPassword) + "\nCodePage = UTF-8\n");
    Locator(u"Software\\X", u"DbPath");
  }

  // An empty key stands for the hive's root key and an empty value name for the key's default
  // value; the short and empty locator cases depend on both.
  void Set(std::u16string_view key, RegValue value) {
    ChangeHive([&](platform::Hive& hive) { hive.SetValue(key, value); });
  }
  void CreateKey(std::u16string_view key) {
    ChangeHive([&](platform::Hive& hive) { hive.CreateKey(key); });
  }

  // Every path under the root with its size and modification time.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    // The walk yields what lies below the root, not the root directory itself. A file created
    // directly in the root still shows up, as a new entry in the map.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root().path())) {
      // lstat describes a link itself and opens nothing, so a hive that links to /dev/zero or is a
      // FIFO can be recorded without blocking.
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      // A rewrite of the same length leaves the size alone but moves the modification time, and a
      // chmod shows in the mode. The strings are compared for equality only, so the unpadded
      // nanoseconds do no harm.
      entries[entry.path().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
                                       "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                                       std::to_string(st.st_mode);
    }
    return entries;
  }

};

// Creating the object runs the lookup, so each call looks at the machine root as it is now. The
// text is copied into a string of its own before `users` is destroyed.
std::u16string Located() {
  Users users;
  return std::u16string(accounts::Maintenance::ConnectionText(users));
}

// The steps the lookup reports to an observer, in order; the last is where it
// stopped.
struct StepRecorder : locator::LookupObserver {
  std::vector<std::string> steps;
  std::u16string connection_text;
  void Settings(const platform::Settings&) override { steps.push_back("settings"); }
  void SystemDirectory(uint32_t, const std::string&) override { steps.push_back("system directory"); }
  void LocatorFile(const std::string&, const platform::fs::Status&, int) override { steps.push_back("locator file"); }
  // Record 1 holds the key and record 2 the value name. The step is noted whether or not an error
  // comes with it, which is why a damaged record 1 leaves "record 1" as the last step.
  void Record(int number, const encoding::Record&, const std::u16string*, const Error*) override {
    steps.push_back("record " + std::to_string(number));
  }
  void RegistryKey(const std::u16string&, platform::LONG) override { steps.push_back("registry key"); }
  void RegistryValue(const std::u16string&, const locator::RegistryValueStep&) override {
    steps.push_back("registry value");
  }
  // A lookup that stops earlier never gets here, so connection_text stays empty and matches the
  // empty `expected` of such a case.
  void ConnectionText(const std::u16string&, std::u16string_view text) override {
    steps.push_back("connection text");
    connection_text = text;
  }
};

TEST(UsersLookupTest, FindsTheDatabaseOrLeavesConnStringEmpty) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    std::u16string expected;  // empty: no database located
    // The step an observer of the lookup hears last: where it stopped.
    const char* last_step = "connection text";
  };
  // The longest path that fits: 1023 one-byte characters and a NUL make 1024 bytes. One case
  // captures it by reference, so it must outlive `cases`.
  const std::u16string path_1023(1023, u'p');
  const Case cases[] = {
      {"good lookup", [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", u"C:\\data\\acc.mdb")); }, kGoodText},
      {"names match ignoring case",
       [](Machine& m) { m.Set(u"SOFTWARE\\x", Sz(u"dbpath", u"C:\\data\\acc.mdb")); }, kGoodText},
      {"no locator file",
       [](Machine& m) {
         // The value is registered although the locator goes away, so the missing file alone
         // explains the empty result.
         m.Set(u"Software\\X", Sz(u"DbPath", u"C:\\data\\acc.mdb"));
         ::unlink(m.LocatorPath().c_str());
       },
       u"", "locator file"},
      {"missing key", [](Machine& m) { m.Set(u"Software\\Y", Sz(u"DbPath", u"/a.db")); }, u"", "registry key"},
      {"missing value", [](Machine& m) { m.Set(u"Software\\X", Sz(u"Other", u"/a.db")); }, u"", "registry value"},
      {"damaged record 1",
       [](Machine& m) {
         m.Set(u"Software\\X", Sz(u"DbPath", u"C:\\data\\acc.mdb"));
         encoding::Record bad{};
         bad[0] = 1023;  // the key would lie past the record
         m.LocatorBytes(locator::LocatorBytes(bad, encoding::EncodeRecord(u"DbPath")));
       },
       u"", "record 1"},
      {"damaged record 2",
       [](Machine& m) {
         m.Set(u"Software\\X", Sz(u"DbPath", u"C:\\data\\acc.mdb"));
         encoding::Record bad{};
         // Negative, where the case before has a number that is too large. Record 1 is good this
         // time, so the lookup gets one step further before it stops.
         bad[0] = -2;
         m.LocatorBytes(locator::LocatorBytes(encoding::EncodeRecord(u"Software\\X"), bad));
       },
       u"", "record 2"},
      // A file of one record: the value name reads as zeros, the empty name,
      // which queries the key's default value.
      {"short locator, default value set",
       [](Machine& m) {
         m.Set(u"Software\\X", Sz(u"", u"/default.db"));
         // The first 2048 bytes are exactly record 1; nothing of record 2 is left in the file.
         m.LocatorBytes(locator::LocatorBytes(encoding::EncodeRecord(u"Software\\X"), {}).substr(0, 2048));
       },
       Jet(u"/default.db")},
      {"short locator, no default value",
       [](Machine& m) {
         m.Set(u"Software\\X", Sz(u"DbPath", u"/a.db"));
         // 2100 bytes leave 52 bytes of record 2. The name still reads as empty, so the DbPath
         // value is not matched and the lookup stops at the registry value.
         m.LocatorBytes(locator::LocatorBytes(encoding::EncodeRecord(u"Software\\X"), {}).substr(0, 2100));
       },
       u"", "registry value"},
      {"empty locator: the root key's default value",
       [](Machine& m) {
         // With no bytes at all, the key name reads as empty as well as the value name, which
         // leads to the root key.
         m.Set(u"", Sz(u"", u"/root.db"));
         m.LocatorBytes("");
       },
       Jet(u"/root.db")},
      {"REG_DWORD", [](Machine& m) { m.Set(u"Software\\X", Value(u"DbPath", platform::REG_DWORD, {0x2a, 0x01, 0, 0})); },
       Jet(u"298")},
      {"REG_EXPAND_SZ counts as found with an empty path",
       [](Machine& m) {
         // Found is not the same as missing: the lookup runs to its last step and yields a full
         // connection text whose Data Source is empty, not an empty text.
         m.Set(u"Software\\X", Value(u"DbPath", platform::REG_EXPAND_SZ, Utf16Bytes(u"%TEMP%\\a.mdb")));
       },
       Jet(u"")},
      {"REG_MULTI_SZ counts as found with an empty path",
       [](Machine& m) {
         std::vector<uint8_t> bytes = Utf16Bytes(u"/a.db");
         // Utf16Bytes has ended the one string; these two zero bytes add the empty string that
         // closes a REG_MULTI_SZ list.
         bytes.push_back(0), bytes.push_back(0);
         m.Set(u"Software\\X", Value(u"DbPath", platform::REG_MULTI_SZ, bytes));
       },
       Jet(u"")},
      {"1023 bytes and a NUL fit", [&](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", path_1023)); },
       Jet(path_1023)},
      {"1024 bytes do not fit",
       [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", std::u16string(1024, u'p'))); }, u"", "registry value"},
      {"far longer than the buffer",
       [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", std::u16string(5000, u'p'))); }, u"", "registry value"},
      {"1024 bytes without a NUL",
       [](Machine& m) {
         // Raw bytes, to which nothing adds a terminator. 1024 bytes of text are turned down here
         // just as they are when a NUL follows them.
         m.Set(u"Software\\X", Value(u"DbPath", platform::REG_BINARY, std::vector<uint8_t>(1024, 'p')));
       },
       u"", "registry value"},
      {"settings readable by others",
       [](Machine& m) {
         m.Set(u"Software\\X", Sz(u"DbPath", u"C:\\data\\acc.mdb"));
         // Mode 0644 matters because this text holds the password:
         // SettingsThatCannotBeReadLocateNoDatabase uses 0644 without a password line and does
         // find its database. The observer hears the registry value last, so the refusal comes
         // just before the text is made.
         m.Settings("DatabasePassword = ab1-Cd2e3\n", 0644);
       },
       u"", "registry value"},
      {"no settings file: the empty password",
       [](Machine& m) {
         // A settings file that does not exist means an empty password and a lookup that goes on;
         // one that exists but cannot be read ends the lookup, as a later test shows.
         m.Set(u"Software\\X", Sz(u"DbPath", u"/a.db"));
         ::unlink((m.root() / "quenlor.conf").c_str());
       },
       Jet(u"/a.db", u"")},
      {"a ';' in the path is quoted",
       [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", u"/a;Provider=x")); },
       u"PROVIDER=Microsoft.Jet.OLEDB.3.51;Data Source=\"/a;Provider=x\";Jet OLEDB:Database Password=ab1-Cd2e3;"},
      {"blanks around the path stay as they are",
       [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", u" /a.db ")); }, Jet(u" /a.db ")},
      {"a path in quotes stays as it is",
       [](Machine& m) { m.Set(u"Software\\X", Sz(u"DbPath", u"\"/a.db\"")); }, Jet(u"\"/a.db\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    c.setup(machine);
    // Taken after the setup, so the case's own changes belong to the baseline and a difference can
    // come only from the two lookups.
    const auto before = machine.Snapshot();
    EXPECT_EQ(Located(), c.expected);
    // The same lookup, observed: every step up to where it stopped, in order.
    StepRecorder recorder;
    Users::Impl lookup(std::string(), &recorder);
    lookup.InitConnection();
    EXPECT_EQ(lookup.ConnString.view(), c.expected);
    EXPECT_EQ(recorder.connection_text, c.expected);
    const std::vector<std::string> order = {"settings",     "system directory", "locator file",   "record 1",
                                            "record 2",     "registry key",     "registry value", "connection text"};
    // back() on an empty vector is undefined, so the test must end here if no step was heard.
    ASSERT_FALSE(recorder.steps.empty());
    // The last step and the prefix check work together. For "missing key" the steps must be the
    // first six of `order`, ending with "registry key": none skipped, repeated or swapped.
    EXPECT_EQ(recorder.steps.back(), c.last_step);
    EXPECT_EQ(recorder.steps, std::vector<std::string>(order.begin(), order.begin() + recorder.steps.size()));
    // The lookup only reads: nothing under the root is created or touched.
    EXPECT_EQ(machine.Snapshot(), before);
  }
}

// A path with blanks around it or in quotes, as an administrator may paste
// it, reaches the file the connection-text rules read from it.
TEST(UsersLookupTest, BlanksAndQuotesAroundThePathStillOpenTheDatabase) {
  // Each shape is a printf format whose %s becomes the database path: a leading blank, trailing
  // blanks, double quotes, and single quotes inside blanks.
  for (const char* shape : {" %s", "%s  ", "\"%s\"", " '%s' "}) {
    SCOPED_TRACE(shape);
    Machine machine;
    const std::string db = machine.root() / "acc.db";
    // Created under the bare path and with the password the settings carry; otherwise the
    // connection text could not open it.
    engines::CreateDatabase({db, kPassword}, accounts::AccountDdl());
    char registered[512];
    std::snprintf(registered, sizeof registered, shape, db.c_str());
    machine.Set(u"Software\\X", Sz(u"DbPath", platform::Utf8ToUtf16(registered)));
    Users users;
    // The registered text goes into the connection text unchanged. The blanks and quotes are dealt
    // with when the text is used, which the two calls below show by opening the database;
    // CheckUser gives back the 3 that AddUser stored.
    EXPECT_EQ(accounts::Maintenance::ConnectionText(users), Jet(platform::Utf8ToUtf16(registered)));
    EXPECT_EQ(users.AddUser(u"alice", u"pw", 3), 0);
    EXPECT_EQ(users.CheckUser(u"alice", u"pw"), 3);
  }
}

TEST(UsersLookupTest, ChinesePathsThroughTheGbkCodePage) {
  Machine machine;
  machine.Settings("DatabasePassword = ab1-Cd2e3\nCodePage = GBK\n");
  const std::u16string key = u"Software\\\u7528\u6237";       // a Chinese key name
  const std::u16string path = u"D:\\\u6570\u636e\\\u8d26\u6237.mdb";  // a Chinese directory
  // Key, value name and path all hold Chinese characters. A wrong conversion of the locator would
  // miss the key or the value, and one of the registry data would change the path.
  machine.Locator(key, u"\u8def\u5f84");
  machine.Set(key, Sz(u"\u8def\u5f84", path));
  EXPECT_EQ(Located(), Jet(path));
}

TEST(UsersLookupTest, SystemDirectoryMustFitTheBuffer) {
  // 254 and 255 lie on either side of the limit: 254 bytes and a NUL fill a buffer of 255, while
  // 255 bytes leave no room for the NUL.
  for (size_t length : {size_t{200}, size_t{254}, size_t{255}, size_t{300}}) {
    SCOPED_TRACE(length);
    Machine machine;
    machine.Set(u"Software\\X", Sz(u"DbPath", u"/a.db"));
    // A directory of exactly `length` bytes holding a good locator.
    std::string dir = machine.root().path();
    // Adds components of up to 100 characters until the length is exact. From a root of 40 bytes
    // to 254: 101 more make 141, 101 more make 242, then "/" and eleven 'd' make 254.
    while (dir.size() < length) {
      const size_t room = length - dir.size();
      if (room == 1) {
        // With one byte to go, a "/" would have no name after it, so the last component grows by a
        // letter instead.
        dir += 'e';
      } else {
        dir += "/" + std::string(std::min<size_t>(100, room - 1), 'd');
      }
    }
    // Fails when the temporary root is already longer than `length`, since the loop can only add.
    ASSERT_EQ(dir.size(), length);
    std::filesystem::create_directories(dir);
    locator::WriteLocatorFile(locator::LocatorPath(dir), u"Software\\X", u"DbPath");
    machine.Settings("DatabasePassword = ab1-Cd2e3\nSystemDirectory = " + dir + "\n");
    EXPECT_EQ(Located(), length < 255 ? Jet(u"/a.db") : u"");
  }
}

TEST(UsersLookupTest, EachObjectLooksUpForItself) {
  Machine machine;
  machine.Set(u"Software\\X", Sz(u"DbPath", u"/first.db"));
  Users first;
  // `first` did its lookup when it was created and keeps that text, so this change reaches only
  // objects created later.
  machine.Set(u"Software\\X", Sz(u"DbPath", u"/second.db"));
  Users second;
  EXPECT_EQ(accounts::Maintenance::ConnectionText(first), Jet(u"/first.db"));
  EXPECT_EQ(accounts::Maintenance::ConnectionText(second), Jet(u"/second.db"));
}

// ---- Trust: whoever could write a link of the lookup, or put something other
// than a file there, could steer it; each such case locates no database.

// A machine whose lookup works, with the password in a separate file.
void GoodLookup(Machine& m) {
  m.Set(u"Software\\X", Sz(u"DbPath", u"/a.db"));
  m.Settings("CodePage = UTF-8\n");
  // Used only while QUENLOR_DATABASE_PASSWORD_FILE names it, which ExpectNoDatabaseLocated sees
  // to. The line end is not part of the password: the expected text has none.
  m.root().Write("db.password", std::string(kPassword) + "\n", 0600);
}

// A path under the machine root ("" is the root itself).
std::string Under(const Machine& m, const char* rel) { return *rel == '\0' ? m.root().path() : m.root() / rel; }

// The old file has to go first, because mkfifo and symlink fail on a name that exists.
void Replace(const std::string& path, const std::function<void(const char*)>& make) {
  ::unlink(path.c_str());
  make(path.c_str());
}

struct Attack {
  const char* name;
  std::function<void(Machine&)> setup;
};

// Shows first that the lookup works, then makes the one change and looks again, so the empty
// result can be put down to that change. The password file's path depends on the root, so the
// variable is set anew for each machine.
void ExpectNoDatabaseLocated(const std::vector<Attack>& attacks) {
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    Machine machine;
    GoodLookup(machine);
    const std::string password_file = machine.root() / "db.password";
    ::setenv("QUENLOR_DATABASE_PASSWORD_FILE", password_file.c_str(), 1);
    ASSERT_EQ(Located(), Jet(u"/a.db"));
    a.setup(machine);
    const auto before = machine.Snapshot();
    EXPECT_EQ(Located(), u"");
    EXPECT_EQ(machine.Snapshot(), before);
    ::unsetenv("QUENLOR_DATABASE_PASSWORD_FILE");
  }
}

TEST(UsersTrustTest, LinksOthersCanWriteLocateNoDatabase) {
  // The chmod is checked because a failed one would leave a working lookup. ASSERT_EQ returns from
  // the inner lambda, which therefore has to return void.
  auto mode = [](const char* rel, mode_t bits) {
    return [rel, bits](Machine& m) { ASSERT_EQ(::chmod(Under(m, rel).c_str(), bits), 0); };
  };
  ExpectNoDatabaseLocated({
      {"machine root writable by its group", mode("", 0770)},
      {"settings file writable by its group", mode("quenlor.conf", 0620)},
      {"system32 writable by others", mode("system32", 0757)},
      {"locator writable by its group", mode("system32/zvUserdbInfo.uqf", 0664)},
      {"registry directory writable by its group", mode("registry", 0775)},
      {"hive writable by others", mode("registry/HKEY_LOCAL_MACHINE.reg", 0646)},
      {"password file writable by its group", mode("db.password", 0620)},
      {"SystemDirectory that everyone may write",
       [](Machine& m) {
         // The directory holds a good locator, so its mode is the sole reason to refuse it. 01777
         // is the mode /tmp usually has: the sticky bit does not make up for write access by
         // everyone. It is set with chmod because create_directories applies the umask.
         const std::string shared = m.root() / "shared";
         std::filesystem::create_directories(shared);
         locator::WriteLocatorFile(locator::LocatorPath(shared), u"Software\\X", u"DbPath");
         ::chmod(shared.c_str(), 01777);
         m.Settings("SystemDirectory = " + shared + "\n");
       }},
  });
}

TEST(UsersTrustTest, LinksOfAnotherOwnerLocateNoDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // Root can still read a file it has given away, so the lookup has to fail over the owner and not
  // over a denied read.
  auto give = [](const char* rel) {
    return [rel](Machine& m) { ASSERT_EQ(::lchown(Under(m, rel).c_str(), testing::kNobody, testing::kNobody), 0); };
  };
  ExpectNoDatabaseLocated({
      {"machine root", give("")},
      {"settings file", give("quenlor.conf")},
      {"system32", give("system32")},
      {"locator", give("system32/zvUserdbInfo.uqf")},
      {"registry directory", give("registry")},
      {"hive", give("registry/HKEY_LOCAL_MACHINE.reg")},
      {"password file", give("db.password")},
  });
}

TEST(UsersTrustTest, FilesThatAreNotFilesFailAtOnce) {
  // Each would block a reader forever (a FIFO without a writer) or feed it
  // without end (/dev/zero); each must be a failed lookup instead.
  auto fifo = [](const char* rel) {
    // Mode 0600 gives no access to group or others, so the permissions are no reason to refuse the
    // FIFO; its type is.
    return [rel](Machine& m) { Replace(m.root() / rel, [](const char* p) { ::mkfifo(p, 0600); }); };
  };
  auto zero = [](const char* rel) {
    return [rel](Machine& m) { Replace(m.root() / rel, [](const char* p) { ::symlink("/dev/zero", p); }); };
  };
  ExpectNoDatabaseLocated({
      {"settings a FIFO", fifo("quenlor.conf")},
      {"settings a link to /dev/zero", zero("quenlor.conf")},
      {"locator a FIFO", fifo("system32/zvUserdbInfo.uqf")},
      {"locator a link to /dev/zero", zero("system32/zvUserdbInfo.uqf")},
      {"hive a FIFO", fifo("registry/HKEY_LOCAL_MACHINE.reg")},
      {"hive a link to /dev/zero", zero("registry/HKEY_LOCAL_MACHINE.reg")},
      {"password file a FIFO", fifo("db.password")},
      {"password file a link to /dev/zero", zero("db.password")},
      {"Registry naming a directory whose hive is /dev/zero",
       [](Machine& m) {
         // The original hive stays in place and good. The result is empty only if the lookup
         // follows the Registry setting to the other directory.
         const std::string other = m.root() / "other-registry";
         std::filesystem::create_directories(other);
         ::symlink("/dev/zero", (other + "/HKEY_LOCAL_MACHINE.reg").c_str());
         m.Settings("Registry = " + other + "\n");
       }},
      {"a good hive padded past 16 MiB with a comment",
       [](Machine& m) {
         // Appended to the good hive, as a comment that leaves its content valid. The 16 * 1024 *
         // 1024 filler bytes alone make 16 MiB, so the file is over that size however small the
         // hive was.
         std::ofstream hive(m.root() / "registry/HKEY_LOCAL_MACHINE.reg", std::ios::app);
         hive << ";" << std::string(16 * 1024 * 1024, 'x') << "\n";
       }},
  });
}

TEST(UsersTrustTest, SettingsThatCannotBeReadLocateNoDatabase) {
  // Not "no settings, so the empty password": the file is there. As root the
  // child becomes uid 65534, for whom the root-owned 0600 file is
  // unreadable; unprivileged, mode 0000 makes it unreadable to its owner.
  Machine machine;
  machine.Set(u"Software\\X", Sz(u"DbPath", u"/a.db"));
  // The child may run as another user, who needs to pass through these directories and read the
  // locator. Without this, the second run would come out empty for the wrong reason.
  for (const char* dir : {"", "system32", "registry"}) ::chmod(Under(machine, dir).c_str(), 0755);
  ::chmod(machine.LocatorPath().c_str(), 0644);
  // Readable, the child finds the database (with the empty password).
  machine.Settings("CodePage = UTF-8\n", 0644);
  // The control run: the child exits with 0 when it finds the database, which shows that it can
  // reach everything else. After it, only the mode of the settings changes.
  EXPECT_EQ(testing::RunUnprivileged([] { return Located() == Jet(u"/a.db", u"") ? 0 : 1; }), 0);
  machine.Settings("CodePage = UTF-8\n", ::geteuid() == 0 ? 0600 : 0000);
  EXPECT_EQ(testing::RunUnprivileged([] { return Located().empty() ? 0 : 1; }), 0);
}

TEST(UsersTest, WithoutADatabaseEveryOperationStillAnswers) {
  Machine machine;  // a locator naming a value that does not exist
  Users users;
  ASSERT_EQ(accounts::Maintenance::ConnectionText(users), u"");
  // The last text has a NUL in the middle, so its length of 4 is given: two Chinese characters,
  // the NUL and an 'x'. Without the count, the string would end at the NUL.
  for (std::u16string text : {std::u16string(), std::u16string(u"s3cret"), std::u16string(u"\u5bc6\u7801\0x", 4)}) {
    EXPECT_EQ(users.UnUserCode(users.CharToDBCS(text)), text);
    EXPECT_EQ(users.CharToDBCS(text), text);
  }
  Int16Array array(1024, 1);
  users.CharToDBCSExt(u"Software\\X", array);
  EXPECT_EQ(encoding::DBCSExtToChar(array), u"Software\\X");
  Int16Array small(3);
  // Unlike the operations below, which return a failure code, an array that is too small raises an
  // error.
  EXPECT_EQ(testing::ErrorCodeOf([&] { users.CharToDBCSExt(u"abc", small); }), kErrSubscriptOutOfRange);
  // Without a database this is null and not an empty list, so callers have to check before they
  // use it.
  EXPECT_EQ(users.GetUsers(), nullptr);
  EXPECT_EQ(users.CheckUser(u"alice", u"pw"), kFailure);
  EXPECT_EQ(users.AddUser(u"alice", u"pw", 1), kFailure);
  EXPECT_EQ(users.UpdateUser(1, u"alice", u"pw", 1), kFailure);
  EXPECT_EQ(users.DelUser(1), kFailure);
}

}  // namespace
}  // namespace quenlor
