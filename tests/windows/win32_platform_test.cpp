// The Win32 backends under the system itself: the narrow registry calls on
// the real HKEY_LOCAL_MACHINE, the settings file (DPAPI, trust by security
// descriptor) and the codec's salts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/settings/protected_password.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"
#include "tests/support/engine_tables.h"
#include "tests/support/temp_root.h"
#include "tests/windows/win32_support.h"

namespace quenlor {
namespace {

using testing::TempRoot;

std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return bytes;
}

// Writes the settings file as `quenlor init` does: private to its owner,
// SYSTEM and the Administrators group.
void WriteSettings(const TempRoot& root, const std::string& text) {
  ASSERT_TRUE(platform::fs::ReplaceFile(root / "quenlor.conf", text, 0600).ok());
}

// A test key under HKEY_LOCAL_MACHINE, removed when the test ends.
struct MachineKey {
  std::string name = testing::FreshTestKey();
  ~MachineKey() { testing::DeleteMachineKey(name); }
};

TEST(RegistryWin32Test, NarrowCallsReadTheMachinesRegistry) {
  using namespace platform;
  MachineKey key;
  // "C:\data\café\中" in the system code page: what the code page lacks comes
  // back as "?", as the system converts it.
  const std::u16string path = u"C:\\data\\caf\u00E9\\\u4E2D";
  const std::string narrow = ToCodePage(path, "CP" + std::to_string(testing::SystemCodePage()));
  ASSERT_TRUE(testing::SetMachineValue(key.name, u"DbPath", REG_SZ, Utf16Le(path) + std::string(2, '\0')));
  ASSERT_TRUE(testing::SetMachineValue(key.name, u"", REG_SZ, Utf16Le(u"default") + std::string(2, '\0')));
  ASSERT_TRUE(testing::SetMachineValue(key.name, u"Number", REG_DWORD, std::string("\x2a\0\0\0", 4)));

  HKEY handle = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (key.name + "\\Missing").c_str(), 0, KEY_READ, &handle),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.name.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);

  struct Case {
    const char* name;
    DWORD type;
    std::string data;  // what arrives, its NUL included for strings
  } cases[] = {
      {"DbPath", REG_SZ, narrow + '\0'},
      {"dbpath", REG_SZ, narrow + '\0'},  // names match ignoring case
      {"", REG_SZ, std::string("default", 8)},
      {nullptr, REG_SZ, std::string("default", 8)},
      {"Number", REG_DWORD, std::string("\x2a\0\0\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(handle, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.data.size());
    std::string buffer(1024, '\x7f');
    size = 1024;
    ASSERT_EQ(RegQueryValueExA(handle, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(buffer.substr(0, size), c.data);
    // Too small a buffer: the size needed, and ERROR_MORE_DATA.
    DWORD small = 2;
    EXPECT_EQ(RegQueryValueExA(handle, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &small),
              ERROR_MORE_DATA);
    EXPECT_EQ(small, c.data.size());
  }
  DWORD size = 1024;
  char buffer[1024];
  EXPECT_EQ(RegQueryValueExA(handle, "NoSuchValue", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
  // The component reads the value back into the text that was stored,
  // in the code page the settings give it.
  EXPECT_EQ(FromCodePage(narrow, platform::LoadSettings().code_page),
            FromCodePage(ToCodePage(path, platform::LoadSettings().code_page), platform::LoadSettings().code_page));
}

TEST(SettingsWin32Test, ThePasswordIsTakenPlainOrProtected) {
  using platform::Settings;
  TempRoot root;
  WriteSettings(root, "DatabasePassword = plain-password-1\n");
  Settings s = platform::LoadSettings();
  EXPECT_EQ(s.settings_path, root.path() + "\\quenlor.conf");
  EXPECT_TRUE(s.lookup_refused.empty()) << s.lookup_refused;
  EXPECT_EQ(s.password_state, Settings::PasswordState::kSet);
  EXPECT_EQ(s.DatabasePassword(), "plain-password-1");
  EXPECT_EQ(s.code_page, "CP" + std::to_string(testing::SystemCodePage()));
  EXPECT_FALSE(s.system_directory.empty());

  const std::string secret = "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
  const std::optional<std::string> stored = platform::ProtectDatabasePassword(secret);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("dpapi:"));
  EXPECT_EQ(stored->find("00112233"), std::string::npos);
  WriteSettings(root, "DatabasePassword = " + *stored + "\r\n");
  s = platform::LoadSettings();
  EXPECT_EQ(s.password_state, Settings::PasswordState::kSet) << s.problem;
  EXPECT_EQ(s.DatabasePassword(), secret);

  for (const char* damaged : {"dpapi:AAAA", "dpapi:not base64!", "dpapi:"}) {
    WriteSettings(root, std::string("DatabasePassword = ") + damaged + "\n");
    s = platform::LoadSettings();
    EXPECT_EQ(s.password_state, Settings::PasswordState::kRefused) << damaged;
    EXPECT_TRUE(s.DatabasePassword().empty());
    EXPECT_NE(s.problem.find("cannot be decrypted"), std::string::npos) << s.problem;
  }
}

TEST(SettingsWin32Test, ASettingsFileOthersCanChangeOrReadIsRefused) {
  using platform::Settings;
  {
    TempRoot root;
    WriteSettings(root, "DatabasePassword = plain-password-1\n");
    ASSERT_TRUE(testing::GrantEveryone(root / "quenlor.conf", /*write=*/false));
    const Settings s = platform::LoadSettings();
    EXPECT_TRUE(s.lookup_refused.empty()) << s.lookup_refused;
    EXPECT_EQ(s.password_state, Settings::PasswordState::kRefused);
    EXPECT_NE(s.problem.find("can read it"), std::string::npos) << s.problem;
  }
  {
    TempRoot root;
    WriteSettings(root, "CodePage = 936\n");
    ASSERT_TRUE(testing::GrantEveryone(root / "quenlor.conf", /*write=*/true));
    const Settings s = platform::LoadSettings();
    EXPECT_NE(s.lookup_refused.find("can write it"), std::string::npos) << s.lookup_refused;
    EXPECT_NE(s.code_page, "936");
  }
  {
    TempRoot root;
    WriteSettings(root, "CodePage = 936\n");
    ASSERT_TRUE(testing::GrantEveryone(root.path(), /*write=*/true));
    EXPECT_FALSE(platform::LoadSettings().lookup_refused.empty());
  }
}

TEST(SettingsWin32Test, WhatIsKeptFollowsTheFileItsAccessListAndTheRoot) {
  using platform::Settings;
  // A read is kept once the file has been quiet for 100 ms.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
  TempRoot root;
  WriteSettings(root, "DatabasePassword = first-password-1\n");
  settle();
  EXPECT_EQ(platform::LoadSettings().DatabasePassword(), "first-password-1");
  EXPECT_EQ(platform::LoadSettings().DatabasePassword(), "first-password-1");
  WriteSettings(root, "DatabasePassword = other-password-2\n");  // same size, a new file
  EXPECT_EQ(platform::LoadSettings().DatabasePassword(), "other-password-2");
  settle();
  EXPECT_EQ(platform::LoadSettings().DatabasePassword(), "other-password-2");
  ASSERT_TRUE(testing::GrantEveryone(root / "quenlor.conf", /*write=*/false));
  EXPECT_EQ(platform::LoadSettings().password_state, Settings::PasswordState::kRefused);
  settle();
  TempRoot another;
  WriteSettings(another, "DatabasePassword = third-password-3\n");
  EXPECT_EQ(platform::LoadSettings().DatabasePassword(), "third-password-3");
}

// ---- files -----------------------------------------------------------------------

TEST(FsWin32Test, ReplaceReadAndTrustOnWin32Handles) {
  namespace fs = platform::fs;
  TempRoot root;
  const std::string path = root / "file.txt";
  ASSERT_TRUE(fs::ReplaceFile(path, "first", 0600, fs::Replace::kOnlyIfAbsent).ok());
  const fs::Status taken = fs::ReplaceFile(path, "again", 0600, fs::Replace::kOnlyIfAbsent);
  EXPECT_EQ(taken.error_number(), EEXIST) << taken.message();
  fs::FileId before, after;
  ASSERT_TRUE(fs::IdentifyRegular(path, before).ok());
  ASSERT_TRUE(fs::ReplaceFile(path, "second, longer", 0644).ok());
  ASSERT_TRUE(fs::IdentifyRegular(path, after).ok());
  EXPECT_FALSE(before == after);  // a new file took the name

  fs::OpenFile file;
  ASSERT_TRUE(fs::OpenRegular(path, fs::Links::kRefuse, file).ok());
  std::string bytes;
  EXPECT_TRUE(fs::ReadAll(file, path, 64, bytes).ok());
  EXPECT_EQ(bytes, "second, longer");
  EXPECT_EQ(fs::ReadAll(file, path, 5, bytes).code(), fs::Code::kTooLarge);
  char part[8] = {};
  size_t got = 0;
  EXPECT_TRUE(fs::ReadAt(file.fd, path, 8, part, sizeof part, got).ok());
  EXPECT_EQ(std::string(part, got), "longer");

  file.fd.Close();  // Windows replaces no file that is open
  // A private file is trusted with a secret; once Everyone may read it, it
  // is trusted with nothing but public text. (Wine ignores the access list
  // given when a file is created and reports one made from its mode bits,
  // so what ReplaceFile's 0644 grants is not tested here.)
  const fs::Status replaced = fs::ReplaceFile(path, "private", 0600);
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_TRUE(fs::CheckTrust(path, fs::kWritableByOthers | S_IROTH).ok());
  ASSERT_TRUE(testing::GrantEveryone(path, /*write=*/false));
  EXPECT_TRUE(fs::CheckTrust(path).ok());
  EXPECT_EQ(fs::CheckTrust(path, fs::kWritableByOthers | S_IROTH).code(), fs::Code::kUntrusted);

  EXPECT_EQ(fs::OpenRegular(root.path(), fs::Links::kFollow, file).code(), fs::Code::kNotRegular);
  EXPECT_EQ(fs::OpenRegular(root / "missing", fs::Links::kFollow, file).code(), fs::Code::kNotFound);
  EXPECT_EQ(fs::CreateNewFile(path, 0600).error_number(), EEXIST);
  EXPECT_TRUE(fs::RemoveFile(path).ok());
  EXPECT_TRUE(fs::RemoveFile(path).ok());  // nothing there is no failure
  EXPECT_TRUE(fs::CreateNewFile(path, 0600).ok());
  EXPECT_EQ(fs::JoinPath("C:\\Windows\\system32", "zvUserdbInfo.uqf"), "C:\\Windows\\system32\\zvUserdbInfo.uqf");
}

// ---- engines ---------------------------------------------------------------------

// What a server must prove on Windows, where libpq connects to localhost
// over TCP when the URI names no host, and takes absolute paths (C:\dir,
// \dir, /dir) for local sockets, whose peer it cannot learn here.
TEST(EnginesWin32Test, OnlyAServerTheUriProvesGetsThePassword) {
  TempRoot root;
  const std::string ca = root / "ca.crt";
  ASSERT_TRUE(platform::fs::ReplaceFile(ca, "not read before a connection\n", 0644).ok());
  const std::string proven = "sslmode=verify-full&sslrootcert=" + ca + "&channel_binding=require";
  struct Case {
    std::string uri;
    const char* problem;  // a part of the refusal; null: accepted
  } cases[] = {
      {"postgresql:///accounts", "the server at localhost would get the password without proving who it is"},
      {"postgresql:///accounts?" + proven, nullptr},
      {"postgresql://db.example/accounts?" + proven, nullptr},
      {"postgresql://db.example/accounts?sslmode=require&channel_binding=require", "without proving who it is"},
      {"postgresql://db.example/accounts?sslmode=verify-full&channel_binding=require",
       "a root certificate the URI does not name"},
      {"postgresql://%2Ftmp/accounts", "the local socket /tmp cannot prove which server listens on it"},
      {"postgresql://%5Cpg/accounts", "the local socket \\pg cannot prove"},
      {"postgresql://C%3A%5Cpg/accounts", "the local socket C:\\pg cannot prove"},
      {"postgresql://C%3A%5Cpg/accounts?" + proven, "the local socket C:\\pg cannot prove"},
      {"postgresql://db.example,C%3A%5Cpg/accounts?" + proven, "the local socket C:\\pg cannot prove"},
      {"postgresql://%40pg/accounts", "the local socket @pg cannot prove"},
  };
  for (const Case& c : cases) {
    const std::string problem = engines::ServerTransportProblem(c.uri);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.uri;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.uri << ": " << problem;
    }
  }
}

TEST(EnginesWin32Test, AnUnprovenServerIsRefusedBeforeAnythingIsSent) {
  for (const char* uri : {"postgresql://db.example/accounts", "postgres://127.0.0.1:1/accounts"}) {
    ASSERT_TRUE(engines::IsServerDataSource(uri));
    try {
      engines::Open({uri, "server password"});
      ADD_FAILURE() << uri << " opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("without proving who it is"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("server password"), std::string::npos);
    }
  }
}

// ---- salts ---------------------------------------------------------------------

constexpr char kSaltVariable[] = "QUENLOR_TEST_SALT_DATABASE";
constexpr char kTestKey[] = "salt test key";  // test data, not a secret

std::string SaltOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return in.gcount() == 16 ? head : std::string();
}

// Run by RunSelfTogether only: makes the database the environment names.
TEST(SaltWin32Test, MakeTheDatabaseTheEnvironmentNames) {
  const char* path = std::getenv(kSaltVariable);
  if (path == nullptr) GTEST_SKIP() << "run as a child of DatabasesMadeAtOnceHaveTheirOwnSalts";
  engines::CreateDatabase({path, kTestKey}, testing::kAccountDdl);
}

TEST(SaltWin32Test, DatabasesMadeAtOnceHaveTheirOwnSalts) {
  TempRoot root;
  engines::CreateDatabase({root / "a.db", kTestKey}, testing::kAccountDdl);
  engines::CreateDatabase({root / "b.db", kTestKey}, testing::kAccountDdl);
  ASSERT_TRUE(testing::RunSelfTogether("SaltWin32Test.MakeTheDatabaseTheEnvironmentNames", kSaltVariable,
                                       {root / "c.db", root / "d.db"}));
  std::set<std::string> salts;
  for (const char* name : {"a.db", "b.db", "c.db", "d.db"}) {
    const std::string salt = SaltOf(root / name);
    ASSERT_FALSE(salt.empty()) << name;
    salts.insert(salt);
  }
  EXPECT_EQ(salts.size(), 4u);
}

}  // namespace
}  // namespace quenlor
