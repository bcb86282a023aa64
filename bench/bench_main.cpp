// The benchmark binary. Besides Google Benchmark's own flags it takes
//   --quick (also QUENLOR_BENCH_QUICK=1): small tables and few threads, the
//     form that CTest runs on every build so that the benchmarks never rot;
//   --engine_info: prints how the engine is built and configured (compile
//     options, the outcome of the process-wide setup, the page and cache
//     sizes of a component connection) as name=value lines, and exits;
//   --host_starts_engine: first restarts the engine with its default
//     settings, as a host program that used SQLite before loading the
//     component would have it (memory statistics on), to measure that case.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include "bench/bench_registry.h"
#include "bench/bench_support.h"
#include "platform/engines/engine.h"
#include "platform/engines/sqlcipher_engine.h"

namespace {

namespace engines = quenlor::engines;
using quenlor::ResultData;

// The console output, counting the runs that failed: a benchmark that skips
// with an error must fail the CTest run that exercises it.
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) ++failed_;
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// One row of a pragma on a component connection, as text.
std::string PragmaText(engines::Connection& connection, const char* sql) {
  ResultData r = connection.Query(sql, {});
  if (r.rows.empty() || r.rows[0].empty()) return "?";
  std::u16string text = r.rows[0][0].ToText();
  return std::string(text.begin(), text.end());
}

int PrintEngineInfo() {
  const engines::EngineSetup& setup = engines::SqlCipherSetup();
  std::printf("engine_setup=%s\n", setup.detail.c_str());
  std::printf("engine_memory_statistics=%s\n", setup.memory_statistics_off ? "off" : "on");
  std::printf("sqlite_version=%s\n", sqlite3_libversion());
  const std::string database = quenlor::bench::AccountFixture(1, quenlor::bench::RowKind::kLegacy);
  auto connection = engines::Open({database, quenlor::bench::FixturePassword()});
  std::printf("cipher_version=%s\n", PragmaText(*connection, "PRAGMA cipher_version").c_str());
  std::printf("page_size=%s\n", PragmaText(*connection, "PRAGMA page_size").c_str());
  std::printf("cache_size=%s\n", PragmaText(*connection, "PRAGMA cache_size").c_str());
  std::printf("synchronous=%s\n", PragmaText(*connection, "PRAGMA synchronous").c_str());
  std::printf("journal_mode=%s\n", PragmaText(*connection, "PRAGMA journal_mode").c_str());
  ResultData options = connection->Query("PRAGMA compile_options", {});
  std::string all;
  for (const auto& row : options.rows) {
    std::u16string text = row.at(0).ToText();
    all += (all.empty() ? "" : " ") + std::string(text.begin(), text.end());
  }
  std::printf("compile_options=%s\n", all.c_str());
  return 0;
}

// As a host that started the engine before loading the component: the
// engine's defaults, memory statistics on.
bool RestartEngineWithDefaults() {
  return sqlite3_shutdown() == SQLITE_OK && sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK &&
         sqlite3_initialize() == SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 2;
  }
  std::vector<char*> args;
  bool engine_info = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quenlor::bench::SetQuickMode(true);
    } else if (std::strcmp(argv[i], "--engine_info") == 0) {
      engine_info = true;
    } else if (std::strcmp(argv[i], "--host_starts_engine") == 0) {
      if (!RestartEngineWithDefaults()) {
        std::fprintf(stderr, "bench: cannot restart the engine with its defaults\n");
        return 2;
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  if (engine_info) {
    try {
      return PrintEngineInfo();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: %s\n", e.what());
      return 1;
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  try {
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    quenlor::bench::RegisterAccountBenchmarks();
    quenlor::bench::RegisterComBenchmarks();
    quenlor::bench::RegisterPostgresBenchmarks();
    CheckingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed() > 0) {
      std::fprintf(stderr, "bench: %d benchmark runs failed\n", reporter.failed());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
