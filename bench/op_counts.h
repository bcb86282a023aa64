// What the operations of a benchmark's timed loop cost besides time, counts
// that other work on a shared machine does not disturb.
//
// OpCounts is made right before a benchmark's `for (auto _ : state)` loop and
// ends right after it; it then records, per iteration, the counters
// - "syscalls": system calls entered by the calling thread (the kernel's
//   raw_syscalls:sys_enter tracepoint, through perf_event_open);
// - "instructions": user-space instructions retired by the calling thread,
//   where the processor's counters can be read (not in most virtual
//   machines).
// A counter the machine does not offer is left out. Under callgrind
// (valgrind --tool=callgrind) neither is read; instead the loop's
// instructions are written as a dump labelled "op-counts <label>
// <iterations>" (callgrind's statistics are zeroed when the loop starts),
// which bench/run turns into instructions per operation.
//
// Counts only the calling thread: for single-threaded benchmarks.
#ifndef QUENLOR_BENCH_OP_COUNTS_H_
#define QUENLOR_BENCH_OP_COUNTS_H_

#include <string>

#include <benchmark/benchmark.h>

namespace quenlor::bench {

class OpCounts {
 public:
  // `label` names the run as the report does ("CheckUserLegacy/raw_exact/1000").
  OpCounts(benchmark::State& state, std::string label);
  OpCounts(const OpCounts&) = delete;
  OpCounts& operator=(const OpCounts&) = delete;
  ~OpCounts();

 private:
  benchmark::State& state_;
  std::string label_;
  int syscalls_fd_ = -1;
  int instructions_fd_ = -1;
};

}  // namespace quenlor::bench

#endif  // QUENLOR_BENCH_OP_COUNTS_H_
