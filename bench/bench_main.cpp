// The benchmark binary. Besides Google Benchmark's own flags it takes
// --quick (also QUENLOR_BENCH_QUICK=1): small tables and few threads, the
// form that CTest runs on every build so that the benchmarks never rot.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.h"
#include "bench/bench_support.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 2;
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quenlor::bench::SetQuickMode(true);
    } else {
      args.push_back(argv[i]);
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
