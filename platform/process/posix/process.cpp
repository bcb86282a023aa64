/*
 * Answers questions about the running process through the kernel, the loader and pthread. Its one
 * shared state is the cached id, which the first CurrentProcessId call fills and a fork handler
 * refreshes in each child.
 */
#include "platform/process/process.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quenlor::platform::process {

namespace {

std::atomic<ProcessId> g_process_id{0};

void RefreshProcessId() { g_process_id.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

ProcessId CurrentProcessId() {
  // Runs once per process image; a forked child inherits the flag and the handler.
  static const bool registered = [] {
    RefreshProcessId();
    return pthread_atfork(nullptr, nullptr, RefreshProcessId) == 0;
  }();
  // Without the fork handler every call asks the kernel.
  if (!registered) return ::getpid();
  return g_process_id.load(std::memory_order_relaxed);
}

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

unsigned UsableCpuCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Also reached when the kernel's mask is wider than cpu_set_t; hardware_concurrency may return
  // 0.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string ModulePath(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  // A relative loader name resolves against the current directory, so an earlier chdir can make
  // this fail.
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  return resolved;
}

bool KeepSecretsOutOfDumps() {
  // With the hard limit also zero, an unprivileged process cannot raise it again.
  const rlimit no_core{0, 0};
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::setrlimit(RLIMIT_CORE, &no_core) == 0;
}

}  // namespace quenlor::platform::process
