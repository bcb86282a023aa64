/*
 * Brackets a benchmark loop with two per-thread perf counters, or with a callgrind reset and dump
 * when running under valgrind. The constructor opens both counters stopped and starts them as its
 * last step; the destructor stops and closes them and hands the totals to the benchmark state. A
 * descriptor of -1 stands for a counter that could not be opened and passes through the start and
 * stop helpers without effect.
 */
#include "bench/op_counts.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace quenlor::bench {
namespace {

// The id of the tracepoint every system call entry fires, or -1.
int64_t SyscallEnterTracepoint() {
  // Looked up once per process; a failed lookup is kept as -1 too.
  static const int64_t id = [] {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream in(path);
      int64_t value = -1;
      if (in >> value) return value;
    }
    return int64_t{-1};
  }();
  return id;
}

// A counter of the calling thread, disabled until Start; -1 when the
// machine refuses it.
int OpenCounter(uint32_t type, uint64_t config, bool user_only) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = type;
  attr.config = config;
  attr.disabled = 1;
  // The tracepoint fires in kernel code, so the system call counter must not exclude the kernel.
  attr.exclude_kernel = user_only ? 1 : 0;
  attr.exclude_hv = 1;
  // Pid 0 with cpu -1 follows the calling thread on whichever processor it runs.
  const long fd = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

void Start(int fd) {
  if (fd < 0) return;
  ::ioctl(fd, PERF_EVENT_IOC_RESET, 0);
  ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
}

// The count since Start, or -1.
int64_t Stop(int fd) {
  if (fd < 0) return -1;
  ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  uint64_t value = 0;
  // No read_format is set, so the kernel returns one 8-byte value; anything shorter counts as
  // failed.
  const bool read_ok = ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  ::close(fd);
  return read_ok ? static_cast<int64_t>(value) : -1;
}

}  // namespace

OpCounts::OpCounts(benchmark::State& state, std::string label) : state_(state), label_(std::move(label)) {
  if (RUNNING_ON_VALGRIND) {
    CALLGRIND_ZERO_STATS;
    return;
  }
  if (const int64_t id = SyscallEnterTracepoint(); id >= 0) {
    syscalls_fd_ = OpenCounter(PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(id), false);
  }
  instructions_fd_ = OpenCounter(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, true);
  // Instructions start last, so that starting the other counter is not among them.
  Start(syscalls_fd_);
  Start(instructions_fd_);
}

OpCounts::~OpCounts() {
  const int64_t iterations = static_cast<int64_t>(state_.iterations());
  if (RUNNING_ON_VALGRIND) {
    const std::string dump = "op-counts " + label_ + " " + std::to_string(iterations);
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    return;
  }
  // The instructions first: stopping the other counter costs a few.
  const int64_t instructions = Stop(instructions_fd_);
  const int64_t syscalls = Stop(syscalls_fd_);
  // A loop that never ran leaves nothing to divide by; both descriptors are closed by now.
  if (iterations <= 0) return;
  // The library divides by the iterations: 5000 calls over 1000 iterations are reported as 5.
  const auto per_iteration = benchmark::Counter::kAvgIterations;
  if (syscalls >= 0) state_.counters["syscalls"] = benchmark::Counter(static_cast<double>(syscalls), per_iteration);
  if (instructions >= 0) {
    state_.counters["instructions"] = benchmark::Counter(static_cast<double>(instructions), per_iteration);
  }
}

}  // namespace quenlor::bench
