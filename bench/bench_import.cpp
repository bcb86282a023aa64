// quenlor_bench_import: the bulk paths against the machine's bare Argon2id
// plateau, measured in the same run.
//
//   plateau      hashes per second with one plain libsodium thread per core
//   import-mdb   accounts per second for a generated Jet 4 file of N accounts,
//                read (libmdb in its child), hashed and written in one
//                transaction (ReadJetAccounts + WriteAccounts)
//   migrate      rows per second for migrate-passwords over M legacy rows,
//                committed in batches
//
// The plateau is measured before and after each run and averaged, since the
// machine may be shared; the load average is printed with every figure.
// Usage: quenlor_bench_import [--accounts N] [--migrate-rows M] [--quick] [--scan]
// (--scan: the plateau for 1, 2, 4, ... threads first, to see how hashing
// scales on this machine)
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/accounts/maintenance.h"
#include "dll/Quenlor/accounts/bulk_import.h"
#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/connection_text.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/process/process.h"
#include "tests/support/jet_writer.h"

namespace quenlor::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Hashes per second with one thread per core, each hashing `per_thread`.
double Plateau(unsigned threads, int per_thread) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([per_thread] {
      char out[crypto_pwhash_STRBYTES];
      for (int i = 0; i < per_thread; ++i) {
        if (crypto_pwhash_str_alg(out, "password", 8, accounts::kOpsLimit, accounts::kMemLimit,
                                  crypto_pwhash_ALG_ARGON2ID13) != 0) {
          std::abort();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  return threads * per_thread / Seconds(start);
}

struct Database {
  std::string dir, path, password = "bench-pw";
  std::u16string conn;
  Database() {
    char templ[] = "/tmp/quenlor-bench-import-XXXXXX";
    dir = ::mkdtemp(templ);
    path = dir + "/accounts.db";
    engines::CreateDatabase({path, password}, accounts::AccountDdl());
    conn = std::u16string(
        data::BuildJetConnectionText(platform::Utf8ToUtf16(path), platform::Utf8ToUtf16(password)).view());
  }
  ~Database() { std::filesystem::remove_all(dir); }
};

void Report(const char* what, size_t n, double seconds, double plateau_before, double plateau_after,
            const std::string& load_before) {
  const double plateau = (plateau_before + plateau_after) / 2;
  const double rate = n / seconds;
  std::printf("%-11s %7zu rows in %7.1f s: %7.1f/s; plateau %7.1f/s (before %.1f, after %.1f): %.2fx "
              "(load %s -> %s)\n",
              what, n, seconds, rate, plateau, plateau_before, plateau_after, rate / plateau, load_before.c_str(),
              LoadAverage().c_str());
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  size_t accounts_n = 10000, migrate_n = 100000;
  bool scan = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scan") == 0) {
      scan = true;
      continue;
    }
    if (std::strcmp(argv[i], "--quick") == 0) {
      accounts_n = 200;
      migrate_n = 300;
    } else if (std::strcmp(argv[i], "--accounts") == 0 && i + 1 < argc) {
      accounts_n = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--migrate-rows") == 0 && i + 1 < argc) {
      migrate_n = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--accounts N] [--migrate-rows M] [--quick]\n", argv[0]);
      return 2;
    }
  }
  const unsigned cores = platform::process::UsableCpuCount();
  std::printf("cores usable: %u; load average at start: %s\n", cores, LoadAverage().c_str());
  const int per_thread = accounts_n < 1000 ? 2 : 12;
  if (scan) {
    for (unsigned t = 1;; t = std::min(cores, t * 2)) {
      std::printf("plateau with %2u threads: %7.1f hashes/s (load %s)\n", t, Plateau(t, per_thread), LoadAverage().c_str());
      std::fflush(stdout);
      if (t == cores) break;
    }
  }

  if (accounts_n > 0) {
    testing::JetFileLayout layout;
    layout.table.columns = testing::UcAccountColumns();
    for (size_t i = 1; i <= accounts_n; ++i) {
      const std::u16string name = u"user" + platform::Utf8ToUtf16(std::to_string(i));
      layout.table.rows.push_back({testing::LongInt(static_cast<int32_t>(i)), testing::Jet4Text(name, true),
                                 testing::Jet4Text(u"pw" + name, true), testing::LongInt(1),
                                 testing::Jet4Text(u"x"), testing::Int16(1)});
    }
    const std::string file = testing::WriteJetFile(layout);
    Database db;
    const std::string load = LoadAverage();
    const double before = Plateau(cores, per_thread);
    const auto start = Clock::now();
    const accounts::JetAccounts found = accounts::ReadJetAccounts(file, std::nullopt);
    accounts::ParallelHasher hasher;
    const int64_t written = accounts::WriteAccounts(db.conn, found.accounts, accounts::IdPolicy::kKeep, hasher, nullptr);
    const double seconds = Seconds(start);
    if (written != static_cast<int64_t>(accounts_n)) return 1;
    Report("import-mdb", accounts_n, seconds, before, Plateau(cores, per_thread), load);
  }

  if (migrate_n > 0) {
    Database db;
    {
      auto conn = engines::Open({db.path, db.password});
      engines::Transaction t(*conn);
      for (size_t i = 1; i <= migrate_n; ++i) {
        conn->Execute("INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES (?, ?, 1, 'x', 1)",
                      {Value::Text(u"user" + platform::Utf8ToUtf16(std::to_string(i))),
                       Value::Text(u"pw" + platform::Utf8ToUtf16(std::to_string(i)))});
      }
      t.Commit();
    }
    const std::string load = LoadAverage();
    const double before = Plateau(cores, per_thread);
    const auto start = Clock::now();
    const int64_t changed = accounts::MigratePasswords(db.conn);
    const double seconds = Seconds(start);
    if (changed != static_cast<int64_t>(migrate_n)) return 1;
    Report("migrate", migrate_n, seconds, before, Plateau(cores, per_thread), load);
  }
  return 0;
}

}  // namespace
}  // namespace quenlor::bench

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  return quenlor::bench::Main(argc, argv);
}
