// Secret input on POSIX terminals (see secret_input.h).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tools/quenlor/secret_input.h"

namespace quenlor::cli {

namespace {

// The terminal state that a signal handler puts back while echo is off.
// Handlers touch only these, with async-signal-safe calls.
termios g_saved_terminal{};
termios g_quiet_terminal{};
// The prompt, shown again when a stopped prompt resumes.
char g_prompt[128];
size_t g_prompt_size = 0;
volatile sig_atomic_t g_echo_off = 0;

// The signals that end or stop the program from the keyboard or the
// session. Without a handler, a shell that does not reset the terminal
// (dash, scripts run by sh) would be left without echo.
constexpr int kTerminalSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};

void OnTerminalSignal(int signal_number);

void InstallTerminalHandler(int signal_number, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = OnTerminalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a resumed prompt goes on reading
  ::sigaction(signal_number, &action, previous);
}

void RaiseWithDefaultAction(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigset_t before;
  ::sigprocmask(SIG_UNBLOCK, &only, &before);
  ::raise(signal_number);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void OnTerminalSignal(int signal_number) {
  const int saved_errno = errno;
  // TCSAFLUSH drops what was typed and not yet read, so that half a
  // password never reaches the shell.
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  RaiseWithDefaultAction(signal_number);
  // Only a stop comes back here (after SIGCONT): take the prompt up again.
  InstallTerminalHandler(signal_number, nullptr);
  if (g_echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_terminal);
    (void)!::write(STDERR_FILENO, g_prompt, g_prompt_size);
  }
  errno = saved_errno;
}

// Turns echo off for its lifetime and restores the terminal when it ends,
// whether reading returns, throws, or a signal ends or stops the program.
// Signals the program ignores (nohup) stay ignored.
class EchoOff {
 public:
  explicit EchoOff(std::string_view prompt) {
    g_prompt_size = std::min(prompt.size(), sizeof g_prompt);
    std::copy_n(prompt.data(), g_prompt_size, g_prompt);
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    g_quiet_terminal = g_saved_terminal;
    g_quiet_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (size_t i = 0; i < std::size(kTerminalSignals); ++i) {
      struct sigaction current {};
      ::sigaction(kTerminalSignals[i], nullptr, &current);
      handled_[i] = current.sa_handler != SIG_IGN;
      if (handled_[i]) InstallTerminalHandler(kTerminalSignals[i], &previous_[i]);
    }
    g_echo_off = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_terminal) == 0;
    if (!active_) Restore();
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    Restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void Restore() {
    g_echo_off = 0;
    for (size_t i = 0; i < std::size(kTerminalSignals); ++i) {
      if (handled_[i]) ::sigaction(kTerminalSignals[i], &previous_[i], nullptr);
      handled_[i] = false;
    }
  }

  struct sigaction previous_[std::size(kTerminalSignals)] {};
  bool handled_[std::size(kTerminalSignals)] = {};
  bool active_ = false;
};

}  // namespace

// Reads a line from standard input; returns false at end of input with
// nothing read. The line is a secret: it is read a byte at a time past
// stdio, whose buffer would keep a copy of it, into wiped storage.
bool ReadSecretInput(platform::Secret& line) {
  line.clear();
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.truncate(line.size() - 1);
  return any;
}

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

platform::Secret PromptOnce(std::string_view prompt) {
  std::cerr << prompt << std::flush;
  platform::Secret line;
  bool got;
  {
    EchoOff quiet(prompt);
    got = ReadSecretInput(line);
  }
  std::cerr << "\n";
  if (!got) throw std::runtime_error("no password given");
  return line;
}

}  // namespace quenlor::cli
