// pam_quenlor in real PAM transactions: libpam reads a service file from a
// temporary directory (pam_start_confdir, nothing under /etc/pam.d), loads
// the module by its path and talks to a conversation function that answers
// the password prompt. The accounts live in a machine root that
// `quenlor init` made, filled through the public C++ API.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pam/pam_test_support.h"
#include "quenlor/users.hpp"

namespace quenlor {
namespace {

namespace fs = std::filesystem;

constexpr char kDatabaseKey[] = "pam-test-database-key";

using pam_testing::Conversation;
using pam_testing::Converse;
using pam_testing::ModuleLine;

class PamQuenlorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "quenlor-pam-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    top_ = templ;
    root_ = top_ + "/root";
    ASSERT_TRUE(pam_testing::InitMachineRoot(QUENLOR_BINARY_DIR "/quenlor", root_, kDatabaseKey));

    quenlor::UsersOptions options;
    options.machine_root = root_;
    quenlor::Users users(options);
    ASSERT_EQ(users.AddUser(u"alice", u"alice-pass", 5), 0);
    ASSERT_EQ(users.AddUser(u"bob", u"bob-pass", -3), 0);
    ASSERT_EQ(users.AddUser(u"carol", u"carol-pass", 9), 0);
    // A password that is one replacement character.
    ASSERT_EQ(users.AddUser(u"dave", u"\uFFFD", 1), 0);
    // Two active rows of one name: the second has the higher rights.
    ASSERT_EQ(users.AddUser(u"erin", u"erin-low", 1), 0);
    ASSERT_EQ(users.AddUser(u"erin", u"erin-high", 7), 0);
    ASSERT_EQ(users.AddUser(u"frank", u"", 2), 0);  // an empty password

    // carol's row is made inactive behind the component's back.
    const std::string sql = top_ + "/deactivate.sql";
    std::ofstream(sql) << "PRAGMA key = '" << kDatabaseKey << "';\n"
                       << "UPDATE UcAccount SET xIsUsed = 0 WHERE xName = 'carol';\n";
    ASSERT_EQ(std::system(("sqlcipher '" + root_ + "/data/accounts.db' < '" + sql + "' >/dev/null")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(top_); }

  void SetUp() override {
    confdir_ = top_ + "/pam.d-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(confdir_);
  }
  void TearDown() override { fs::remove_all(confdir_); }

  // Writes the service "quenlor-test" with these lines.
  void Service(const std::string& lines) {
    pam_testing::WriteService(confdir_, "quenlor-test", lines);
  }
  // The service with one line for pam_quenlor in each stack it serves.
  void QuenlorService(const std::string& options) {
    std::string lines;
    for (const char* type : {"auth", "account", "password"}) {
      lines += ModuleLine(type, "required", PAM_QUENLOR_MODULE, options);
    }
    Service(lines);
  }

  // One transaction: pam_authenticate, or pam_acct_mgmt when `account`.
  // `flags` go to pam_authenticate.
  int Transaction(const std::string& user, Conversation& conversation, bool account = false,
                  int flags = 0) {
    struct pam_conv conv = {Converse, &conversation};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir("quenlor-test", user.c_str(), &conv, confdir_.c_str(), &pamh);
    if (rc != PAM_SUCCESS) return -1000 - rc;
    rc = account ? pam_acct_mgmt(pamh, 0) : pam_authenticate(pamh, flags);
    pam_end(pamh, rc);
    return rc;
  }
  int Authenticate(const std::string& user, const std::string& password) {
    Conversation conversation{password};
    return Transaction(user, conversation);
  }
  int Account(const std::string& user) {
    Conversation conversation;
    return Transaction(user, conversation, true);
  }

  static std::string top_, root_;
  std::string confdir_;
};

std::string PamQuenlorTest::top_, PamQuenlorTest::root_;

TEST_F(PamQuenlorTest, AuthenticatesByNamePasswordAndRights) {
  struct Case {
    std::string options;
    const char* user;
    const char* password;
    int expected;
  } cases[] = {
      {"", "alice", "alice-pass", PAM_SUCCESS},
      {"debug", "alice", "alice-pass", PAM_SUCCESS},
      {"", "alice", "alice-pasS", PAM_AUTH_ERR},
      {"", "alice", "", PAM_AUTH_ERR},
      {"", "Alice", "alice-pass", PAM_AUTH_ERR},  // names compare exactly
      {"debug", "nobody", "alice-pass", PAM_AUTH_ERR},
      {"", "carol", "carol-pass", PAM_AUTH_ERR},  // inactive
      {"", "bob", "bob-pass", PAM_SUCCESS},       // a negative rights number is one
      {"min_right=5", "alice", "alice-pass", PAM_SUCCESS},
      {"min_right=6 debug", "alice", "alice-pass", PAM_AUTH_ERR},
      {"min_right=-3", "bob", "bob-pass", PAM_SUCCESS},
      {"min_right=0", "bob", "bob-pass", PAM_AUTH_ERR},
      {"min_right=5", "erin", "erin-high", PAM_SUCCESS},
      {"min_right=5", "erin", "erin-low", PAM_AUTH_ERR},
      // A password that is not UTF-8 would read as a replacement character.
      {"", "dave", "\xEF\xBF\xBD", PAM_SUCCESS},
      {"", "dave", "\xFF", PAM_AUTH_ERR},
      // Options the module cannot use fail the call.
      {"min_right=five", "alice", "alice-pass", PAM_SERVICE_ERR},
      {"min_right=99999999999", "alice", "alice-pass", PAM_SERVICE_ERR},
      {"root=relative/dir", "alice", "alice-pass", PAM_SERVICE_ERR},
      {"unknown_option", "alice", "alice-pass", PAM_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.user + " " + c.password);
    QuenlorService("root=" + root_ + " " + c.options);
    EXPECT_EQ(Authenticate(c.user, c.password), c.expected);
  }
}

TEST_F(PamQuenlorTest, EmptyPasswordPassesOnlyWhereTheCallerAllowsOne) {
  QuenlorService("root=" + root_);
  Conversation allowed{""}, forbidden{""};
  EXPECT_EQ(Transaction("frank", allowed), PAM_SUCCESS);
  EXPECT_EQ(Transaction("frank", forbidden, false, PAM_DISALLOW_NULL_AUTHTOK), PAM_AUTH_ERR);
}

TEST_F(PamQuenlorTest, AccountNeedsAnActiveRowWithEnoughRights) {
  struct Case {
    std::string options;
    const char* user;
    int expected;
  } cases[] = {
      {"", "alice", PAM_SUCCESS},
      {"debug", "nobody", PAM_USER_UNKNOWN},
      {"", "carol", PAM_USER_UNKNOWN},
      {"", "ALICE", PAM_USER_UNKNOWN},
      {"min_right=5", "alice", PAM_SUCCESS},
      {"min_right=6", "alice", PAM_PERM_DENIED},
      {"min_right=7", "erin", PAM_SUCCESS},  // one of its rows is enough
      {"min_right=8", "erin", PAM_PERM_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.user);
    QuenlorService("root=" + root_ + " " + c.options);
    EXPECT_EQ(Account(c.user), c.expected);
  }
}

TEST_F(PamQuenlorTest, FirstPassOptionsUseTheTokenOfAnEarlierModule) {
  struct Case {
    const char* stacked_token;  // nullptr: no earlier module set one
    const char* options;
    const char* typed;  // what the conversation answers
    int expected;
    int prompts;
  } cases[] = {
      {"alice-pass", "try_first_pass", "wrong", PAM_SUCCESS, 0},
      {"wrong", "try_first_pass", "alice-pass", PAM_AUTH_ERR, 0},
      {nullptr, "try_first_pass", "alice-pass", PAM_SUCCESS, 1},
      {"alice-pass", "use_first_pass", "wrong", PAM_SUCCESS, 0},
      {"wrong", "use_first_pass", "alice-pass", PAM_AUTH_ERR, 0},
      {nullptr, "use_first_pass", "alice-pass", -1, 0},  // never asks, never succeeds
      {"wrong", "", "alice-pass", PAM_SUCCESS, 1},       // without either: asks again
      {"alice-pass", "", "wrong", PAM_AUTH_ERR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stacked_token == nullptr ? "-" : c.stacked_token) + " " + c.options);
    std::string lines = ModuleLine("auth", "required", PAM_QUENLOR_STACKED,
                                   c.stacked_token == nullptr ? "" : std::string("token=") + c.stacked_token);
    lines += ModuleLine("auth", "required", PAM_QUENLOR_MODULE, "root=" + root_ + " " + c.options);
    Service(lines);
    Conversation conversation{c.typed};
    const int rc = Transaction("alice", conversation);
    if (c.expected == -1) {
      EXPECT_NE(rc, PAM_SUCCESS);
    } else {
      EXPECT_EQ(rc, c.expected);
    }
    EXPECT_EQ(conversation.prompts, c.prompts);
  }
}

TEST_F(PamQuenlorTest, MissingOrUntrustedMachineRootNeverSucceeds) {
  const std::string loose = top_ + "/loose-root";
  const std::string empty = top_ + "/empty-root";
  fs::create_directories(empty);
  fs::copy(root_, loose, fs::copy_options::recursive);
  // The environment names the good root: the module must not listen to it.
  ::setenv("QUENLOR_ROOT", root_.c_str(), 1);
  struct Case {
    std::string root;
    mode_t mode;  // 0: left as it is
    bool unavailable;  // PAM_AUTHINFO_UNAVAIL rather than any other failure
  } cases[] = {
      {top_ + "/no-such-root", 0, true},
      {top_ + "/root/quenlor.conf", 0, true},  // not a directory
      {empty, 0, false},
      {loose, 0777, false},
      {loose, 0775, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + std::to_string(c.mode));
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(c.root.c_str(), c.mode), 0);
    }
    QuenlorService("root=" + c.root);
    const int auth = Authenticate("alice", "alice-pass");
    const int account = Account("alice");
    EXPECT_NE(auth, PAM_SUCCESS);
    EXPECT_NE(account, PAM_SUCCESS);
    if (c.unavailable) {
      EXPECT_EQ(auth, PAM_AUTHINFO_UNAVAIL);
      EXPECT_EQ(account, PAM_AUTHINFO_UNAVAIL);
    }
  }
  // Without root= the module looks in /etc/quenlor, whatever QUENLOR_ROOT says.
  if (!fs::exists("/etc/quenlor")) {
    QuenlorService("");
    EXPECT_EQ(Authenticate("alice", "alice-pass"), PAM_AUTHINFO_UNAVAIL);
  }
  ::unsetenv("QUENLOR_ROOT");
}

TEST_F(PamQuenlorTest, PasswordChangeIsRefusedWithWhereToDoIt) {
  QuenlorService("root=" + root_);
  Conversation conversation{"alice-pass"};
  struct pam_conv conv = {Converse, &conversation};
  pam_handle_t* pamh = nullptr;
  ASSERT_EQ(pam_start_confdir("quenlor-test", "alice", &conv, confdir_.c_str(), &pamh), PAM_SUCCESS);
  EXPECT_EQ(pam_setcred(pamh, PAM_ESTABLISH_CRED), PAM_SUCCESS);
  const int rc = pam_chauthtok(pamh, 0);
  pam_end(pamh, rc);
  EXPECT_EQ(rc, PAM_AUTHTOK_ERR);
  ASSERT_EQ(conversation.messages.size(), 1u);
  EXPECT_NE(conversation.messages[0].find("quenlor user passwd"), std::string::npos);
}

TEST_F(PamQuenlorTest, TransactionsOnSeveralThreadsGetTheirOwnAnswers) {
  QuenlorService("root=" + root_ + " min_right=0");
  constexpr int kThreads = 4, kRounds = 2;
  std::vector<int> wrong_answers(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const bool right = (t + round) % 2 == 0;
        const int rc = Authenticate("alice", right ? "alice-pass" : "nope");
        if (rc != (right ? PAM_SUCCESS : PAM_AUTH_ERR)) ++wrong_answers[t];
        if (Account(t % 2 == 0 ? "alice" : "nobody") != (t % 2 == 0 ? PAM_SUCCESS : PAM_USER_UNKNOWN)) {
          ++wrong_answers[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_answers, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace quenlor
