// Several threads and several processes adding and checking accounts at once
// on one database: no spurious failure, nothing lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quenlor/users.hpp"
#include "tests/support/account_fixture.h"

namespace quenlor::testing {
namespace {

constexpr int kAccountsEach = 3;

// Worker 3's account 1 is "w3-1"; no two workers share a name, so a missing row points to a lost
// insert.
std::u16string NameOf(int worker, int i) { return platform::Utf8ToUtf16("w" + std::to_string(worker) + "-" + std::to_string(i)); }

// Adds and checks this worker's accounts; returns the number of wrong results.
int Work(int worker) {
  // Errors are counted, not asserted, because a forked child can report only through its exit
  // status. Rights are worker * 10 + i, which stay distinct between workers while kAccountsEach is
  // at most 10.
  Users users;
  int wrong = 0;
  for (int i = 0; i < kAccountsEach; ++i) {
    const std::u16string name = NameOf(worker, i);
    if (users.AddUser(name, name + u"-pw", worker * 10 + i) != 0) ++wrong;
    if (users.CheckUser(name, name + u"-pw") != worker * 10 + i) ++wrong;
    if (users.CheckUser(name, u"wrong") != kFailure) ++wrong;
  }
  return wrong;
}

void ExpectAllRows(AccountMachine& machine, int workers) {
  ResultData rows = machine.Query("SELECT xName FROM UcAccount");
  std::set<std::u16string> names;
  // The set finds a missing name, while the row count also finds a row stored twice.
  for (const auto& row : rows.rows) names.insert(row[0].text());
  EXPECT_EQ(rows.rows.size(), static_cast<size_t>(workers * kAccountsEach));
  for (int w = 0; w < workers; ++w) {
    for (int i = 0; i < kAccountsEach; ++i) EXPECT_TRUE(names.count(NameOf(w, i))) << platform::Utf16ToUtf8(NameOf(w, i));
  }
}

class AccountsConcurrencyTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no AccountMachine is built for an
    // absent server.
    if (!BackendAvailable(GetParam())) GTEST_SKIP() << "no test server for " << GetParam();
  }
};

TEST_P(AccountsConcurrencyTest, ThreadsAddAndCheckAtOnce) {
  AccountMachine machine(GetParam());
  constexpr int kThreads = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { wrong += Work(t); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectAllRows(machine, kThreads);
}

TEST_P(AccountsConcurrencyTest, ProcessesAddAndCheckAtOnce) {
  AccountMachine machine(GetParam());
  machine.CloseChecker();
  // The parent has pooled connections before it forks.
  {
    Users users;
    ASSERT_NE(users.GetUsers(), nullptr);
  }
  constexpr int kChildren = 4;
  std::vector<pid_t> children;
  // Children count from 1 because the parent is worker 0; hence kChildren + 1 workers at the end.
  for (int c = 1; c <= kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and the test framework's shutdown, so a child cannot tear down the
    // machine that the parent still uses.
    if (pid == 0) ::_exit(Work(c) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(Work(0), 0);  // the parent works alongside
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
  }
  ExpectAllRows(machine, kChildren + 1);
  // The parent keeps working after its children are gone.
  Users users;
  // Worker 3, account 1: 3 * 10 + 1 = 31.
  EXPECT_EQ(users.CheckUser(NameOf(3, 1), NameOf(3, 1) + u"-pw"), 31);
}

// The backend's name becomes the test suffix, so it must be unique and made of characters that the
// framework accepts.
INSTANTIATE_TEST_SUITE_P(Backends, AccountsConcurrencyTest, ::testing::ValuesIn(AccountBackends()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace quenlor::testing
