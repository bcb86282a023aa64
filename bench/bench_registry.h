// The groups of benchmarks the bench binary registers. Each Register...
// function adds its group to Google Benchmark's registry, at the sizes that
// QuickMode() selects; bench_main.cpp calls them before running.
#ifndef QUENLOR_BENCH_BENCH_REGISTRY_H_
#define QUENLOR_BENCH_BENCH_REGISTRY_H_

namespace quenlor::bench {

// The account operations through the C++ API, and their baselines.
void RegisterAccountBenchmarks();
// The shared deployment on a PostgreSQL server; registers nothing unless a
// server is named in the environment.
void RegisterPostgresBenchmarks();
// The COM-style binary interface: late-bound calls against vtable calls.
void RegisterComBenchmarks();

}  // namespace quenlor::bench

#endif  // QUENLOR_BENCH_BENCH_REGISTRY_H_
