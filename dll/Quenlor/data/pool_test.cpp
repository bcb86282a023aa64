#include "dll/Quenlor/data/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/command.h"
#include "quenlor/error.hpp"
#include "tests/support/failing_opener.h"
#include "tests/support/temp_root.h"

namespace quenlor::data {
namespace {

namespace fs = std::filesystem;
using quenlor::testing::TempRoot;

constexpr char kPassword[] = "Pq4-wE7rt";

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    Pool::Instance().Clear();
    engines::CreateDatabase(params_, accounts::AccountDdl());
  }
  ~PoolTest() override { Pool::Instance().Clear(); }
  TempRoot root_;
  engines::OpenParams params_{root_ / "accounts.db", kPassword};
};

TEST_F(PoolTest, ReusesACurrentConnectionAndBoundsTheIdleOnes) {
  engines::Connection* first;
  {
    Lease lease = Pool::Instance().Acquire(params_);
    first = &*lease;
  }
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 1u);
  {
    Lease lease = Pool::Instance().Acquire(params_);
    EXPECT_EQ(&*lease, first);
    EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u);
    lease.Discard();
  }
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u) << "a discarded connection came back";
  // A lease that an exception ends discards itself; one ended normally
  // inside a handler does not.
  try {
    Lease lease = Pool::Instance().Acquire(params_);
    throw Error(kErrFail, "the statement failed");
  } catch (const Error&) {
    EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u) << "a lease ended by an exception came back";
    { Lease lease = Pool::Instance().Acquire(params_); }
    EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 1u);
  }
  {
    Lease lease = Pool::Instance().Acquire(params_);
    lease.Discard();
  }

  {
    std::vector<Lease> many;
    for (size_t i = 0; i < kMaxIdlePerKey + 3; ++i) many.push_back(Pool::Instance().Acquire(params_));
  }
  // The bucket's bound, and the one this thread keeps in its slot.
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), kMaxIdlePerKey + 1);
}

// Connections that wait for locks differently, are confined differently or
// were opened under other server rules are never lent for one another,
// though they name one file.
TEST_F(PoolTest, AConnectionIsLentOnlyForTheSameSettings) {
  static const engines::TableShape kTable{"UcAccount", {"xID", "xName"}};
  struct Variant {
    const char* what;
    int busy_timeout_ms = engines::kDefaultBusyTimeoutMs;
    const engines::TableShape* table = nullptr;
    bool allow_unverified_server = false;
    bool refuse_environment = false;
  };
  for (const Variant& v :
       {Variant{.what = "another busy timeout", .busy_timeout_ms = 1234},
        Variant{.what = "confined", .table = &kTable},
        Variant{.what = "unverified servers allowed", .allow_unverified_server = true},
        Variant{.what = "the environment refused", .refuse_environment = true}}) {
    SCOPED_TRACE(v.what);
    Pool::Instance().Clear();
    engines::OpenParams other = params_.Copy();
    other.busy_timeout_ms = v.busy_timeout_ms;
    other.table = v.table;
    other.allow_unverified_server = v.allow_unverified_server;
    other.refuse_environment = v.refuse_environment;
    engines::Connection* first;
    {
      Lease lease = Pool::Instance().Acquire(params_);
      first = &*lease;
    }
    {
      Lease lease = Pool::Instance().Acquire(other);
      EXPECT_NE(&*lease, first);
    }
    Lease again = Pool::Instance().Acquire(params_);
    EXPECT_EQ(&*again, first) << "the first connection was not kept for its own settings";
  }
}

// Runs `body` on threads of their own, each waiting at the end until all
// have got there, so that none exits (and hands its slot back) early.
void OnThreads(size_t count, const std::function<void(size_t)>& body, const std::function<void()>& while_alive) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t arrived = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      body(i);
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return arrived == count; });
  }
  while_alive();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
}

TEST_F(PoolTest, EachThreadGetsItsOwnLastConnectionBackWithinTheBounds) {
  // Two threads, each with its last connection in its slot: each gets its
  // own back, never the other's.
  engines::Connection* used[2][2] = {};
  std::atomic<int> holding{0};
  OnThreads(
      2,
      [&](size_t i) {
        for (int round = 0; round < 2; ++round) {
          Lease lease = Pool::Instance().Acquire(params_);
          lease->Query("SELECT count(*) FROM UcAccount", {});
          used[i][round] = &*lease;
          if (round == 0) {
            // Hold it until the other thread has one too, so they differ.
            ++holding;
            while (holding.load() < 2) std::this_thread::yield();
          }
        }
      },
      [&] { EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 2u); });
  EXPECT_NE(used[0][0], used[1][0]);
  EXPECT_EQ(used[0][0], used[0][1]);
  EXPECT_EQ(used[1][0], used[1][1]);
  // The threads ended: their connections went to the pool, not away.
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 2u);
  {
    Lease lease = Pool::Instance().Acquire(params_);
    EXPECT_TRUE(&*lease == used[0][0] || &*lease == used[1][0]);
  }

  // More threads than the pool has places, all keeping theirs: the total
  // bound holds, and Clear reaches every slot of the live threads.
  Pool::Instance().Clear();
  OnThreads(
      kMaxIdleTotal + 4, [&](size_t) { Lease lease = Pool::Instance().Acquire(params_); },
      [&] {
        EXPECT_EQ(Pool::Instance().TEST_IdleCount(), kMaxIdleTotal);
        Pool::Instance().Clear();
        EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u);
      });
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u);
}

TEST_F(PoolTest, AnotherThreadsSlotIsClosedBeforeAFork) {
  // A connection parked in another live thread's slot is closed before a
  // fork and never reaches the child.
  OnThreads(
      1, [&](size_t) { Lease lease = Pool::Instance().Acquire(params_); },
      [&] {
        ASSERT_EQ(Pool::Instance().TEST_IdleCount(), 1u);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(Pool::Instance().TEST_IdleCount() == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u);
      });
}

TEST_F(PoolTest, AFullPoolMakesRoomForANewDatabase) {
  // Databases used once and then left (some deleted) must not keep a new one
  // out of the pool, or every statement on it would open afresh.
  std::vector<engines::OpenParams> old_ones;
  for (size_t i = 0; i < kMaxIdleTotal; ++i) {
    old_ones.push_back({root_ / ("old" + std::to_string(i) + ".db"), ""});
    engines::CreateDatabase(old_ones.back(), accounts::AccountDdl());
    Lease lease = Pool::Instance().Acquire(old_ones.back());
  }
  ASSERT_EQ(Pool::Instance().TEST_IdleCount(), kMaxIdleTotal);
  fs::remove(old_ones.front().data_source);

  engines::Connection* first;
  {
    Lease lease = Pool::Instance().Acquire(params_);
    first = &*lease;
  }
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), kMaxIdleTotal);
  Lease again = Pool::Instance().Acquire(params_);
  EXPECT_EQ(&*again, first) << "the new database's connection was not kept";
}

TEST_F(PoolTest, AReplacedOrDeletedFileIsNeverUsedThroughTheOldConnection) {
  { Lease lease = Pool::Instance().Acquire(params_); }
  const std::string path = params_.data_source;
  fs::rename(path, root_ / "aside.db");
  engines::CreateDatabase(params_, accounts::AccountDdl());
  {
    Lease lease = Pool::Instance().Acquire(params_);
    lease->Execute("INSERT INTO UcAccount (xName) VALUES ('new')", {});
  }
  EXPECT_EQ(engines::Open({root_ / "aside.db", kPassword})->Query("SELECT count(*) FROM UcAccount", {}).rows[0][0].integer(), 0);

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  EXPECT_THROW(Pool::Instance().Acquire(params_), Error);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u);
}

TEST_F(PoolTest, AForkedChildNeverReusesTheParentsConnections) {
  Lease held = Pool::Instance().Acquire(params_);  // in use across the fork
  { Lease idle = Pool::Instance().Acquire(params_); }
  engines::Connection* parents = &*held;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      if (Pool::Instance().TEST_IdleCount() != 0) code |= 1;
      Lease mine = Pool::Instance().Acquire(params_);
      if (&*mine == parents) code |= 2;
      mine->Execute("INSERT INTO UcAccount (xName) VALUES ('child')", {});
    } catch (...) {
      code |= 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 inherited idle, 2 reused, 4 failed";
  // The parent's connection was left intact and sees the child's row.
  EXPECT_TRUE(held->StillCurrent());
  EXPECT_EQ(held->Query("SELECT count(*) FROM UcAccount WHERE xName = 'child'", {}).rows[0][0].integer(), 1);
}

// A pool over an opener that fails: an open that never reached the database
// is tried once more on a new connection, any other failure reaches the
// caller at once, and a failed try leaves nothing in the pool.
TEST_F(PoolTest, OpenFailuresFollowTheRetryOnceRule) {
  struct Case {
    const char* what;
    int failing_opens;
    bool not_sent;
    bool succeeds;
    int opens;
  };
  const Case cases[] = {
      {"not sent once: a second try", 1, true, true, 2},
      {"not sent twice: raised after the second try", 2, true, false, 2},
      {"failed otherwise: raised, never tried again", 1, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FailingOpener opener;
    Pool pool(opener);
    opener.FailOpens(c.failing_opens, c.not_sent);
    auto count_rows = [](engines::Connection& conn) {
      return conn.Query("SELECT count(*) FROM UcAccount", {}).rows.at(0).at(0).integer();
    };
    if (c.succeeds) {
      EXPECT_EQ(RunWithRetry(pool, params_, PoolKey::Of(params_), count_rows), 0);
    } else {
      EXPECT_THROW(RunWithRetry(pool, params_, PoolKey::Of(params_), count_rows), Error);
    }
    EXPECT_EQ(opener.opens(), c.opens);
    EXPECT_EQ(pool.TEST_IdleCount(), c.succeeds ? 1u : 0u);
  }
}

// Pools of their own come and go while the process's pool serves: a
// thread's slot turns from one pool to another without leaving its
// connection counted in the first, and a thread whose slot belonged to a
// destroyed pool still ends, forks and uses the process's pool cleanly.
TEST_F(PoolTest, PoolsOfTheirOwnLeaveNoSlotBehind) {
  { Lease lease = Pool::Instance().Acquire(params_); }
  ASSERT_EQ(Pool::Instance().TEST_IdleCount(), 1u);  // in this thread's slot
  testing::FailingOpener opener;
  {
    Pool own(opener);
    { Lease lease = own.Acquire(params_); }
    EXPECT_EQ(own.TEST_IdleCount(), 1u);
    EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 0u)
        << "the slot's connection stayed counted where it was";
    { Lease lease = own.Acquire(params_); }
    EXPECT_EQ(opener.opens(), 1) << "the own pool's connection was not reused";
    // Another thread opens one of its own (this thread's stays in this
    // thread's slot) and ends: its connection goes to the pool's bucket.
    std::thread([&] { Lease lease = own.Acquire(params_); }).join();
    EXPECT_EQ(own.TEST_IdleCount(), 2u);
  }
  // A thread's slot outlives the pool it belonged to.
  std::thread([&] {
    {
      Pool brief(opener);
      Lease lease = brief.Acquire(params_);
    }
    Lease lease = Pool::Instance().Acquire(params_);
  }).join();
  { Lease lease = Pool::Instance().Acquire(params_); }
  EXPECT_EQ(Pool::Instance().TEST_IdleCount(), 1u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      Pool after(opener);
      Lease lease = after.Acquire(params_);
      lease->Execute("INSERT INTO UcAccount (xName) VALUES ('child')", {});
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quenlor::data
