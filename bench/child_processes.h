// Waiting for the client processes that a multi-process benchmark forks.
#ifndef QUENLOR_BENCH_CHILD_PROCESSES_H_
#define QUENLOR_BENCH_CHILD_PROCESSES_H_

#include <sys/types.h>
#include <sys/wait.h>

#include <vector>

namespace quenlor::bench {

// Waits for every child; true when each one exited with status 0 (a child
// reports a wrong answer or an exception through its exit status).
inline bool AllExitedCleanly(const std::vector<pid_t>& children) {
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

}  // namespace quenlor::bench

#endif  // QUENLOR_BENCH_CHILD_PROCESSES_H_
