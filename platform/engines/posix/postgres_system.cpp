// The PostgreSQL engine's system calls on POSIX systems.
#include "platform/engines/postgres_system.h"

#include <poll.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenlor::engines {

bool SecureExecution() { return ::getauxval(AT_SECURE) != 0; }

std::string EffectiveUserName() {
  char buffer[4096];
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// libpq's own default socket directory, as Debian builds it.
const char* DefaultServerHost() { return "/var/run/postgresql"; }

bool IsSocketHost(std::string_view host) { return !host.empty() && (host.front() == '/' || host.front() == '@'); }

std::string SocketProblem(const std::string& host) {
  if (host.front() == '@') {
    return "the abstract socket " + host + " can be bound by anyone on this machine";
  }
  struct stat st {};
  // A directory that is not there now could be made by anyone who may write
  // its parent before the connection is made.
  const auto problem = [&](const std::string& why) {
    return "the socket directory " + host + " does not vouch for the server (" + why + ")";
  };
  if (::stat(host.c_str(), &st) != 0) return problem(std::string("it cannot be looked at: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return problem("it is not a directory");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return problem("it is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return problem("its group or others may write to it");
  return {};
}

SocketWait WaitForSocket(int socket, int timeout_ms, std::string& error) {
  pollfd fd{socket, POLLIN, 0};
  const int ready = ::poll(&fd, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return SocketWait::kInterrupted;
    error = std::strerror(errno);
    return SocketWait::kFailed;
  }
  if (ready == 0) return SocketWait::kTimedOut;
  if ((fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return SocketWait::kHungUp;
  return SocketWait::kReadable;
}

}  // namespace quenlor::engines
