// Test support: running a piece of a test in a forked child, optionally as
// the unprivileged user.
//
// Tests that need "another user" (a file owned by someone else, a file the
// process may not read) run as root in CI, where permission bits do not stop
// anything: the child then becomes uid/gid 65534 (nobody) before the body
// runs. Run unprivileged, the child keeps the test's own user.
#ifndef QUENLOR_TESTS_SUPPORT_CHILD_PROCESS_H_
#define QUENLOR_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quenlor::testing {

inline constexpr uid_t kNobody = 65534;

// Runs body() in a forked child and returns its result as the child's exit
// status (98 when it threw, 128 + N when signal N ended it). The child leaves
// with _exit, so no test framework state runs twice.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// In a child: becomes the unprivileged user when root; true on success.
inline bool DropPrivileges() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
         ::geteuid() == kNobody;
}

// RunInChild, with the child unprivileged first (exit status 90 when it
// could not drop its privileges).
inline int RunUnprivileged(const std::function<int()>& body) {
  return RunInChild([&] { return DropPrivileges() ? body() : 90; });
}

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_CHILD_PROCESS_H_
