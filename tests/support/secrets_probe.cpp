// A client of the component for the memory tests: it checks the account
// "alice" with the password "probe-account-pw" on the machine root in force,
// and stops itself (SIGSTOP) twice, while its Users object is alive and
// after it is gone, so that the test can look at its memory each time.
// Exits 0, or 3 when the check did not give the rights number 5.
#include <signal.h>
#include <sys/prctl.h>
#include <sodium.h>

#include "quenlor/users.hpp"

int main() {
  // A stopped probe must not outlive a test that died while looking at it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (sodium_init() < 0) return 2;
  {
    quenlor::Users users;
    if (users.CheckUser(u"alice", u"probe-account-pw") != 5) return 3;
    ::raise(SIGSTOP);
  }
  ::raise(SIGSTOP);
  return 0;
}
