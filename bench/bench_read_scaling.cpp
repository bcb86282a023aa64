// Read scaling: logins per second through one URI that names a primary and
// its standbys, with ReadFrom = primary, standby and any, in one run.
//
// scripts/read-scaling starts a primary and two standbys and names them in
// QUENLOR_BENCH_PG_HOSTS_URI (with TLS verified against the test CA) and
// QUENLOR_BENCH_PG_PASSWORD_FILE; without them nothing is registered. The
// accounts hold legacy clear-text passwords, so that a login costs the
// server's work and not the client's Argon2id verification (which would hide
// the servers behind the clients' cores). Client processes, each with its own
// Users object, log in for a fixed count; the figure is wall time per login
// of all of them and the `logins/s` counter. Servers and clients share the
// machine's cores. StandbyLagAfterChange measures how long after UpdateUser
// returns each standby still holds the old password.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/pool.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/registry/registry.h"
#include "quenlor/users.hpp"

#include "bench/child_processes.h"

namespace {

constexpr int kAccounts = 2000;
constexpr char kSubKey[] = "Software\\Quenlor";
constexpr char kValueName[] = "DbPath";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string NameOf(int i) { return "reader" + std::to_string(i); }
std::string PasswordOf(int i) { return "pw-" + std::to_string(i * 7919 % 100003); }

struct Setup {
  std::string uri, password, root;
};

// A machine root naming the servers, and the accounts on the primary (the
// standbys replay them).
const Setup& TheSetup() {
  static const Setup* setup = [] {
    auto* s = new Setup{Env("QUENLOR_BENCH_PG_HOSTS_URI"), {}, {}};
    std::ifstream in(Env("QUENLOR_BENCH_PG_PASSWORD_FILE"));
    std::getline(in, s->password);
    std::string templ = (std::filesystem::temp_directory_path() / "quenlor-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    s->root = templ;
    std::filesystem::create_directories(s->root + "/registry");
    std::filesystem::create_directories(s->root + "/system32");
    quenlor::locator::WriteLocatorFile(s->root + "/system32/zvUserdbInfo.uqf", quenlor::platform::Utf8ToUtf16(kSubKey),
                                       quenlor::platform::Utf8ToUtf16(kValueName));
    quenlor::platform::ModifyHiveFile(s->root + "/registry/HKEY_LOCAL_MACHINE.reg", quenlor::platform::HKEY_LOCAL_MACHINE,
                                      [&](quenlor::platform::Hive& hive) {
                                        hive.SetString(quenlor::platform::Utf8ToUtf16(kSubKey),
                                                       quenlor::platform::Utf8ToUtf16(kValueName),
                                                       quenlor::platform::Utf8ToUtf16(s->uri));
                                      });
    const quenlor::engines::OpenParams params{
        .data_source = s->uri, .password = s->password, .target = quenlor::engines::SessionTarget::kReadWrite};
    quenlor::engines::CreateDatabase(params, quenlor::accounts::AccountDdl());
    auto conn = quenlor::engines::Open(params);
    conn->Execute("DELETE FROM UcAccount", {});
    conn->Begin();
    for (int i = 0; i < kAccounts; ++i) {
      conn->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, 5, 'r', 1)",
                    {quenlor::Value::Text(quenlor::platform::Utf8ToUtf16(NameOf(i))),
                     quenlor::Value::Text(quenlor::platform::Utf8ToUtf16(PasswordOf(i)))});
    }
    conn->Commit();
    conn->Execute("ANALYZE UcAccount", {});
    ::setenv("QUENLOR_ROOT", s->root.c_str(), 1);
    return s;
  }();
  return *setup;
}

void WriteSettings(const std::string& read_from) {
  const std::string path = TheSetup().root + "/quenlor.conf";
  std::ofstream out(path, std::ios::trunc);
  out << "DatabasePassword = " << TheSetup().password << "\nReadFrom = " << read_from << "\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// `processes` clients log in `logins` times each.
void ReadScaling(benchmark::State& state, const std::string& read_from) {
  const int processes = static_cast<int>(state.range(0));
  const int logins = 3000;
  WriteSettings(read_from);
  quenlor::data::Pool::Instance().Clear();
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        int status = 0;
        try {
          quenlor::Users users;
          for (int n = 0; n < logins && status == 0; ++n) {
            const int i = (p * 7717 + n * 131) % kAccounts;
            if (users.CheckUser(quenlor::platform::Utf8ToUtf16(NameOf(i)),
                                quenlor::platform::Utf8ToUtf16(PasswordOf(i))) != 5) {
              status = 1;
            }
          }
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    const bool ok = quenlor::bench::AllExitedCleanly(children);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    total_seconds += wall.count();
    state.SetIterationTime(wall.count() / (static_cast<double>(processes) * logins));
    if (!ok) {
      state.SkipWithError("a client process failed a login");
      break;
    }
  }
  if (total_seconds > 0) {
    state.counters["logins/s"] = static_cast<double>(state.iterations()) * processes * logins / total_seconds;
  }
}

// How long after UpdateUser returns a standby still holds the old password:
// the time until the standby's row shows the new hash, for each change (the
// primary waits for standby1 to have the change, not to have applied it).
// Reported per standby (1 is synchronous, 2 is not).
void StandbyLagAfterChange(benchmark::State& state) {
  const size_t standby = static_cast<size_t>(state.range(0));
  WriteSettings("primary");
  std::vector<std::string> hosts;
  {
    const std::string& uri = TheSetup().uri;
    const size_t begin = uri.find('@') + 1;
    const std::string list = uri.substr(begin, uri.find('/', begin) - begin);
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      hosts.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (standby >= hosts.size()) {
    state.SkipWithError("the URI names no such standby");
    return;
  }
  const std::string& uri = TheSetup().uri;
  const std::string one = uri.substr(0, uri.find('@') + 1) + hosts[standby] + uri.substr(uri.find('/', uri.find('@')));
  auto reader = quenlor::engines::Open({.data_source = one, .password = TheSetup().password});
  auto primary = quenlor::engines::Open(
      {.data_source = uri, .password = TheSetup().password, .target = quenlor::engines::SessionTarget::kReadWrite});
  quenlor::Users users;
  const char* select = "SELECT xStr1 FROM UcAccount WHERE xID = (SELECT min(xID) FROM UcAccount)";
  const std::u16string name = quenlor::platform::Utf8ToUtf16(NameOf(0));
  const int32_t first_id = static_cast<int32_t>(
      primary->Query("SELECT min(xID) FROM UcAccount", {}).rows.at(0).at(0).integer());
  int n = 0;
  double worst = 0;
  for (auto _ : state) {
    if (users.UpdateUser(first_id, name, quenlor::platform::Utf8ToUtf16("changed-" + std::to_string(n++)), 5) != 0) {
      state.SkipWithError("UpdateUser failed");
      break;
    }
    const auto changed = std::chrono::steady_clock::now();
    const quenlor::Value wanted = primary->Query(select, {}).rows.at(0).at(0);
    auto seen = changed;
    for (int poll = 0; poll < 100000; ++poll) {
      seen = std::chrono::steady_clock::now();
      if (reader->Query(select, {}).rows.at(0).at(0) == wanted) break;
    }
    const std::chrono::duration<double> lag = seen - changed;
    worst = std::max(worst, lag.count());
    state.SetIterationTime(lag.count());
  }
  state.counters["worst_ms"] = worst * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  benchmark::Initialize(&argc, argv);
  if (Env("QUENLOR_BENCH_PG_HOSTS_URI").empty()) {
    std::fprintf(stderr, "QUENLOR_BENCH_PG_HOSTS_URI is not set; scripts/read-scaling starts the servers\n");
    return 2;
  }
  for (const char* read_from : {"primary", "standby", "any"}) {
    benchmark::RegisterBenchmark((std::string("ReadScaling/") + read_from).c_str(),
                                 [read_from](benchmark::State& state) { ReadScaling(state, read_from); })
        ->Arg(4)
        ->Arg(12)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("StandbyLagAfterChange", StandbyLagAfterChange)
      ->Arg(1)
      ->Arg(2)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(30);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
