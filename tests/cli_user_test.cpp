// The account commands of `quenlor` and its password prompt, run as the
// built binary against machine roots made by the account fixture.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/account_fixture.h"
#include "tests/support/cli_runner.h"

namespace quenlor {
namespace {

using testing::AccountMachine;
using testing::Outcome;
using testing::Quenlor;

// A `quenlor` prompting for a password on a pseudo-terminal of its own.
class PromptOnTerminal {
 public:
  explicit PromptOnTerminal(const std::string& root) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own process group in this session, so that a stop is not
      // discarded as it would be in an orphaned group.
      ::setpgid(0, 0);
      ::dup2(slave_, STDIN_FILENO);
      ::dup2(slave_, STDERR_FILENO);
      ::close(master_);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setenv("QUENLOR_ROOT", root.c_str(), 1);
      ::execl(QUENLOR_BINARY_DIR "/quenlor", "quenlor", "user", "check", "alice", nullptr);
      ::_exit(127);
    }
  }
  ~PromptOnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  pid_t pid() const { return pid_; }

  bool EchoOn() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return (now.c_lflag & ECHO) != 0;
  }

  // Waits (draining the terminal's output) until echo is as wanted.
  bool WaitForEcho(bool on) {
    for (int i = 0; i < 500; ++i) {
      if (EchoOn() == on) return true;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buffer[256];
        (void)::read(master_, buffer, sizeof buffer);
      }
    }
    return false;
  }

  int Wait(int options) {
    int status = 0;
    if (::waitpid(pid_, &status, options) == pid_ && !WIFSTOPPED(status)) reaped_ = true;
    return status;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(CliPromptTest, ASignalAtThePromptRestoresEchoThenActsAsItWould) {
  testing::TempRoot root;
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    PromptOnTerminal prompt(root.path());
    ASSERT_GT(prompt.pid(), 0);
    ASSERT_TRUE(prompt.WaitForEcho(false)) << "the prompt never turned echo off";
    ::kill(prompt.pid(), signal_number);
    const int status = prompt.Wait(0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(prompt.EchoOn());
  }
}

TEST(CliPromptTest, AStopRestoresEchoAndTheResumedPromptHidesItAgain) {
  testing::TempRoot root;
  PromptOnTerminal prompt(root.path());
  ASSERT_GT(prompt.pid(), 0);
  ASSERT_TRUE(prompt.WaitForEcho(false));
  ::kill(prompt.pid(), SIGTSTP);
  const int stopped = prompt.Wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(stopped)) << stopped;
  EXPECT_TRUE(prompt.EchoOn());
  ::kill(prompt.pid(), SIGCONT);
  EXPECT_TRUE(prompt.WaitForEcho(false)) << "the resumed prompt shows what is typed";
  ::kill(prompt.pid(), SIGTERM);
  const int status = prompt.Wait(0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(prompt.EchoOn());
}

}  // namespace
}  // namespace quenlor
