// The PostgreSQL engine's system calls on Windows. libpq starts and ends
// Winsock itself with each connection, so a session's socket is usable
// here while the session lives.
#include "platform/engines/postgres_system.h"

#include <winsock2.h>
#include <windows.h>
#include <lmcons.h>

#include <string>

namespace quenlor::engines {

// Windows has no set-user-ID programs: a process runs with its own token.
bool SecureExecution() { return false; }

// libpq names the user with the narrow GetUserName; the same call gives the
// same name.
std::string EffectiveUserName() {
  char name[UNLEN + 1];
  DWORD size = sizeof name;
  if (!::GetUserNameA(name, &size) || size == 0) return {};
  return std::string(name, size - 1);
}

// libpq built for Windows has no default socket directory: with no host it
// connects to localhost over TCP.
const char* DefaultServerHost() { return "localhost"; }

// libpq's own test on Windows: an absolute path (C:\dir, \dir, /dir) or a
// name starting with '@'.
bool IsSocketHost(std::string_view host) {
  if (host.empty()) return false;
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (separator(host.front()) || host.front() == '@') return true;
  const char drive = host.front();
  return host.size() >= 3 && ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) &&
         host[1] == ':' && separator(host[2]);
}

// libpq cannot learn the peer of a local socket on Windows (requirepeer is
// refused there), and who made a socket file in a folder says nothing that
// its access list does not: a local socket never vouches for the server.
std::string SocketProblem(const std::string& host) {
  return "the local socket " + host + " cannot prove which server listens on it on Windows";
}

SocketWait WaitForSocket(int socket, int timeout_ms, std::string& error) {
  WSAPOLLFD fd{};
  fd.fd = static_cast<SOCKET>(socket);
  fd.events = POLLRDNORM;
  const int ready = ::WSAPoll(&fd, 1, timeout_ms);
  if (ready == SOCKET_ERROR) {
    const int code = ::WSAGetLastError();
    if (code == WSAEINTR) return SocketWait::kInterrupted;
    error = "Winsock error " + std::to_string(code);
    return SocketWait::kFailed;
  }
  if (ready == 0) return SocketWait::kTimedOut;
  if ((fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return SocketWait::kHungUp;
  return SocketWait::kReadable;
}

}  // namespace quenlor::engines
