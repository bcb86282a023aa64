// Soak: several processes, each with several threads, run mixed account
// operations through quenlor::Users on one database for a bounded time.
// Afterwards every acknowledged change is in the table, nothing that was not
// acknowledged is there, the database passes its integrity check, and no
// operation failed where it had to succeed.
//
// Each thread works on names of its own, so its expectations do not depend
// on the others; the threads still meet in the database, in the connection
// pool of their process and in the file locks between processes. The short
// run here takes a few seconds; scripts/soak runs it for minutes by setting
// QUENLOR_SOAK_SECONDS, QUENLOR_SOAK_PROCESSES and QUENLOR_SOAK_THREADS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability_support.h"

namespace quenlor::testing {
namespace {

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

struct Account {
  int32_t id = 0;
  std::u16string name;
  std::u16string password;
  int32_t right = 0;
};

struct ThreadResult {
  uint64_t operations = 0;
  uint64_t spurious = 0;
  std::string first_spurious;
  std::vector<Account> live;
};

// The xID of the active row with this name, or 0.
int32_t FindId(Users& users, const std::u16string& name) {
  std::unique_ptr<Recordset> set = users.GetUsers();
  if (!set) return -1;
  for (; !set->IsEOF(); set->MoveNext()) {
    if (set->Fields().Item(u"xName").Value().ToText() == name) {
      return set->Fields().Item(u"xID").Value().ToInt32();
    }
  }
  return 0;
}

ThreadResult RunThread(int process, int thread, std::chrono::steady_clock::time_point until) {
  ThreadResult out;
  Users users;
  std::mt19937 rng(static_cast<uint32_t>(process * 1000 + thread));
  const std::u16string prefix = U16("s" + std::to_string(process) + "t" + std::to_string(thread) + "-");
  std::map<int32_t, Account> live;  // by xID
  uint64_t serial = 0;
  auto spurious = [&](const std::string& what) {
    if (out.spurious++ == 0) out.first_spurious = what;
  };
  auto pick = [&]() -> Account& {
    auto it = live.begin();
    std::advance(it, static_cast<long>(rng() % live.size()));
    return it->second;
  };
  while (std::chrono::steady_clock::now() < until) {
    const uint32_t kind = live.size() < 3 ? 0 : rng() % 10;
    ++out.operations;
    ++serial;
    if (kind <= 3) {
      Account a;
      a.name = prefix + U16(std::to_string(serial));
      a.password = U16("pw-" + std::to_string(rng()));
      a.right = static_cast<int32_t>(rng() % 100000);
      if (users.AddUser(a.name, a.password, a.right) != 0) {
        spurious("AddUser");
        continue;
      }
      a.id = FindId(users, a.name);
      ++out.operations;
      if (a.id <= 0) {
        spurious("an added account is not listed");
        continue;
      }
      live[a.id] = a;
    } else if (kind <= 6) {
      const Account& a = pick();
      if (users.CheckUser(a.name, a.password) != a.right) spurious("CheckUser with the right password");
      ++out.operations;
      if (users.CheckUser(a.name, a.password + u"x") != kFailure) spurious("CheckUser with a wrong password");
    } else if (kind == 7) {
      Account& a = pick();
      Account changed = a;
      changed.name = prefix + U16(std::to_string(serial) + "u");
      changed.password = U16("pw-" + std::to_string(rng()));
      changed.right = static_cast<int32_t>(rng() % 100000);
      if (users.UpdateUser(a.id, changed.name, changed.password, changed.right) != 0) {
        spurious("UpdateUser");
        continue;
      }
      a = changed;
    } else if (kind == 8) {
      const int32_t id = pick().id;
      if (users.DelUser(id) != 0) {
        spurious("DelUser");
        continue;
      }
      live.erase(id);
    } else {
      std::unique_ptr<Recordset> set = users.GetUsers();
      if (!set) {
        spurious("GetUsers");
        continue;
      }
      size_t mine = 0;
      for (; !set->IsEOF(); set->MoveNext()) {
        std::u16string name = set->Fields().Item(u"xName").Value().ToText();
        if (name.starts_with(prefix)) ++mine;
      }
      if (mine != live.size()) spurious("GetUsers lists another number of this thread's accounts");
    }
  }
  for (const auto& [id, a] : live) out.live.push_back(a);
  return out;
}

// One worker process: its threads, then a report file the parent reads.
int RunProcess(int process, int threads, double seconds, const std::string& report) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] { results[static_cast<size_t>(t)] = RunThread(process, t, until); });
  }
  for (auto& th : pool) th.join();
  std::ofstream out(report, std::ios::trunc);
  for (const ThreadResult& r : results) {
    out << "T " << r.operations << ' ' << r.spurious << ' ' << (r.first_spurious.empty() ? "-" : r.first_spurious)
        << '\n';
    for (const Account& a : r.live) {
      out << "L " << a.id << ' ' << a.right << ' ' << U8(a.name) << ' ' << U8(a.password) << '\n';
    }
  }
  out.close();
  return out ? 0 : 3;
}

TEST(ReliabilitySoakTest, MixedOperationsFromProcessesAndThreadsLoseNothing) {
  const int processes = static_cast<int>(EnvNumber("QUENLOR_SOAK_PROCESSES", 3));
  const int threads = static_cast<int>(EnvNumber("QUENLOR_SOAK_THREADS", 3));
  const double seconds = EnvNumber("QUENLOR_SOAK_SECONDS", 4);
  Machine machine;

  // Seed rows that no worker touches must come through unchanged.
  {
    Users users;
    ASSERT_EQ(users.AddUser(u"steady", u"steady-pw", 42), 0);
  }

  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    std::string report = machine.root() / ("soak-" + std::to_string(p) + ".txt");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RunProcess(p, threads, seconds, report));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }

  uint64_t operations = 0, spurious = 0;
  std::map<int64_t, Account> expected;
  for (int p = 0; p < processes; ++p) {
    std::ifstream in(machine.root() / ("soak-" + std::to_string(p) + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string tag;
      fields >> tag;
      if (tag == "T") {
        uint64_t ops = 0, bad = 0;
        std::string first;
        fields >> ops >> bad >> first;
        operations += ops;
        spurious += bad;
        EXPECT_EQ(bad, 0u) << "process " << p << ": first spurious failure: " << first;
      } else if (tag == "L") {
        Account a;
        std::string name, password;
        fields >> a.id >> a.right >> name >> password;
        a.name = U16(name);
        a.password = U16(password);
        expected[a.id] = a;
      }
    }
  }

  // Every acknowledged state is there, and nothing else is.
  ASSERT_TRUE(machine.IntegrityOk());
  uint64_t lost = 0, unexpected = 0;
  std::vector<Machine::Row> rows = machine.Rows();
  std::map<int64_t, const Machine::Row*> by_id;
  for (const auto& r : rows) by_id[r.id] = &r;
  for (const auto& [id, a] : expected) {
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second->name != a.name || it->second->right != U16(std::to_string(a.right)) ||
        it->second->is_used != 1 || !it->second->has_password) {
      ++lost;
    }
  }
  for (const auto& r : rows) {
    if (r.name == u"steady") continue;
    if (!expected.count(r.id)) ++unexpected;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(unexpected, 0u);
  EXPECT_EQ(rows.size(), expected.size() + 1);

  // Passwords: a sample of the survivors still log in, and the untouched row.
  Users users;
  EXPECT_EQ(users.CheckUser(u"steady", u"steady-pw"), 42);
  size_t checked = 0;
  for (const auto& [id, a] : expected) {
    if (checked++ == 12) break;
    EXPECT_EQ(users.CheckUser(a.name, a.password), a.right) << U8(a.name);
  }

  std::printf("[soak] %d processes x %d threads, %.1f s, %llu operations, lost = %llu, unexpected = %llu, "
              "spurious failures = %llu, integrity ok\n",
              processes, threads, seconds, static_cast<unsigned long long>(operations),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(unexpected),
              static_cast<unsigned long long>(spurious));
  EXPECT_GT(operations, 0u);
}

}  // namespace
}  // namespace quenlor::testing
