// Crash durability: a writer killed with SIGKILL at random moments, many
// times over, never leaves a damaged database or loses a write it had
// acknowledged; a hive writer killed during ModifyHiveFile leaves the old
// file or the new one, never a mix.
//
// The writer reports each success through a pipe right after the call
// returns, so the parent knows exactly which writes were acknowledged before
// the kill (a write that succeeded but was not yet reported may be there or
// not). QUENLOR_CRASH_KILLS sets the number of kills (scripts/soak raises it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/reliability_support.h"

namespace quenlor::testing {
namespace {

int Kills() {
  const char* v = std::getenv("QUENLOR_CRASH_KILLS");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 30;
}

// Writes all of `text` to fd; false when the pipe is gone.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the child wrote before it died, split into lines.
std::vector<std::string> DrainLines(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\n') {
      lines.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;  // a half-written last line is not an acknowledgement
}

// Starts `body(write_fd)` in a child, lets it run for a random time, kills
// it with SIGKILL and returns the lines it reported.
template <typename Body>
std::vector<std::string> RunAndKill(std::mt19937& rng, int min_ms, int max_ms, Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uniform_int_distribution<int> wait_ms(min_ms, max_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines = DrainLines(fds[0]);
  ::close(fds[0]);
  return lines;
}

TEST(ReliabilityCrashTest, KilledWriterLosesNoAcknowledgedAccount) {
  Machine machine;
  std::mt19937 rng(20261222);
  std::set<std::string> acknowledged;
  int kills = Kills(), recoveries = 0, serial = 0;
  for (int round = 0; round < kills; ++round) {
    const int first = serial;
    std::vector<std::string> acks = RunAndKill(rng, 20, 800, [&](int fd) {
      Users users;
      for (int i = first;; ++i) {
        std::string name = "crash-" + std::to_string(i);
        if (users.AddUser(U16(name), u"pw-" + U16(name), i) != 0) ::_exit(7);
        if (!WriteAll(fd, name + "\n")) ::_exit(8);
      }
    });
    serial += 1000;  // each round writes names of its own
    acknowledged.insert(acks.begin(), acks.end());

    ASSERT_TRUE(machine.IntegrityOk()) << "after kill " << round;
    std::set<std::string> present;
    for (const auto& row : machine.Rows()) {
      present.insert(U8(row.name));
      // Nothing half-written: every row that is there is complete.
      EXPECT_TRUE(row.has_password && row.is_used == 1 && !row.right.empty()) << U8(row.name);
    }
    for (const std::string& name : acknowledged) {
      ASSERT_TRUE(present.count(name)) << "acknowledged " << name << " lost after kill " << round;
    }
    ++recoveries;
  }
  // The database still takes writes and logins after the last kill.
  Users users;
  EXPECT_EQ(users.AddUser(u"after", u"after-pw", 3), 0);
  EXPECT_EQ(users.CheckUser(u"after", u"after-pw"), 3);
  if (!acknowledged.empty()) {
    const std::string& name = *acknowledged.begin();
    EXPECT_EQ(users.CheckUser(U16(name), u"pw-" + U16(name)), std::stoi(name.substr(6)));
  }
  std::printf("[crash] database: %d kills, %d recoveries, %zu acknowledged writes, lost = 0\n", kills, recoveries,
              acknowledged.size());
  EXPECT_GT(acknowledged.size(), 0u);
}

// Each generation g sets every value of the test key to g, so a file mixed
// from two generations shows up as values that disagree.
constexpr int kHiveValues = 40;

void WriteGeneration(const std::string& path, int g) {
  platform::ModifyHiveFile(path, platform::HKEY_LOCAL_MACHINE, [g](platform::Hive& hive) {
    for (int v = 0; v < kHiveValues; ++v) {
      hive.SetString(u"Software\\Crash", U16("v" + std::to_string(v)),
                     U16("generation " + std::to_string(g) + std::string(200, 'x')));
    }
    hive.SetString(u"Software\\Crash", u"", U16(std::to_string(g)));
  });
}

TEST(ReliabilityCrashTest, KilledHiveWriterLeavesOldOrNewFile) {
  Machine machine;  // its hive already holds the database path
  const std::string path = machine.HivePath();
  std::mt19937 rng(7);
  int last_acknowledged = 0, kills = Kills();
  WriteGeneration(path, 0);
  for (int round = 0; round < kills; ++round) {
    const int from = last_acknowledged + 1;
    std::vector<std::string> acks = RunAndKill(rng, 1, 60, [&](int fd) {
      for (int g = from;; ++g) {
        WriteGeneration(path, g);
        if (!WriteAll(fd, std::to_string(g) + "\n")) ::_exit(8);
      }
    });
    if (!acks.empty()) last_acknowledged = std::stoi(acks.back());

    std::optional<platform::Hive> hive;
    ASSERT_NO_THROW(hive = platform::LoadHiveFile(path, platform::HKEY_LOCAL_MACHINE)) << "after kill " << round;
    ASSERT_TRUE(hive.has_value());
    const platform::RegKeyNode* key = hive->FindKey(u"Software\\Crash");
    ASSERT_NE(key, nullptr);
    const platform::RegValue* gen = key->FindValue(u"");
    ASSERT_NE(gen, nullptr);
    // The stored default value is UTF-16LE with its terminator.
    std::u16string text;
    for (size_t i = 0; i + 1 < gen->data.size(); i += 2) {
      char16_t c = static_cast<char16_t>(gen->data[i] | (gen->data[i + 1] << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    const int g = std::stoi(U8(text));
    EXPECT_TRUE(g == last_acknowledged || g == last_acknowledged + 1)
        << "generation " << g << " after acknowledging " << last_acknowledged;
    for (int v = 0; v < kHiveValues; ++v) {
      const platform::RegValue* value = key->FindValue(U16("v" + std::to_string(v)));
      ASSERT_NE(value, nullptr);
      std::u16string want = U16("generation " + std::to_string(g) + std::string(200, 'x'));
      std::u16string got;
      for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == 0) break;
        got.push_back(c);
      }
      ASSERT_EQ(got, want) << "value v" << v << " mixed from another generation";
    }
    // Keys other writers put there survive every kill.
    ASSERT_NE(hive->FindKey(U16(kSubKey)), nullptr);
    last_acknowledged = g;
  }
  // Temporary files of killed writers do not pile up: the next writer under
  // the lock clears them.
  WriteGeneration(path, last_acknowledged + 1);
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(machine.root() / "registry")) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0);
  // The component still finds its database through the hive.
  Users users;
  EXPECT_EQ(users.AddUser(u"hive-ok", u"pw", 1), 0);
  std::printf("[crash] hive: %d kills, last generation %d, no mixed file\n", kills, last_acknowledged);
}

}  // namespace
}  // namespace quenlor::testing
