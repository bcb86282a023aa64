// What the PostgreSQL engine asks of the operating system, one backend per
// system (platform/engines/posix, platform/engines/win32): who the process
// runs as, where libpq connects when the URI names no host, which host
// names are local sockets and whether such a socket vouches for its server,
// and waiting on the session's socket. Thread-safe.
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_SYSTEM_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_SYSTEM_H_

#include <string>
#include <string_view>

namespace quenlor::engines {

// Whether the process runs with privileges its caller lacks (set-user-ID,
// file capabilities), so that nothing of its environment may steer it.
bool SecureExecution();

// The name libpq gives the process's user when nothing names one; empty
// when the system does not know it.
std::string EffectiveUserName();

// Where libpq connects when the URI names neither host nor hostaddr: the
// default socket directory (POSIX) or "localhost" over TCP (Windows).
const char* DefaultServerHost();

// Whether libpq takes `host` (one entry of a host list) for a local socket
// rather than a TCP host: an absolute path, or a name starting with '@'.
bool IsSocketHost(std::string_view host);

// Why a local socket at `host` (IsSocketHost) cannot vouch for the server
// behind it when the URI names no requirepeer, or empty when only root or
// this user could have made the socket there.
std::string SocketProblem(const std::string& host);

// How a wait on the session's socket ended.
enum class SocketWait {
  kReadable,     // something to read
  kHungUp,       // the socket failed or the peer went away (maybe with data left)
  kTimedOut,
  kInterrupted,  // a signal ended the wait early
  kFailed,       // the wait itself failed; `error` says why
};
// Waits up to `timeout_ms` (0: only looks) for the socket PQsocket gave to
// become readable.
SocketWait WaitForSocket(int socket, int timeout_ms, std::string& error);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_SYSTEM_H_
