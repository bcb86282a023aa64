// Test support: an impostor PostgreSQL server.
//
// PgImpostor stands for any local process that binds a port first: it
// listens on 127.0.0.1 (a port the kernel picks), answers an SSLRequest or a
// GSSENCRequest with 'N' (no encryption), takes the startup message, asks for
// AuthenticationCleartextPassword and records whether a password message
// arrives. It runs in a forked child that, when the test runs as root, first
// becomes the unprivileged user `nobody`, so that it has no more rights than
// such a process would have. Connections() and Passwords() count what it saw
// so far; the child ends with the object. One test at a time.
#ifndef QUENLOR_TESTS_SUPPORT_PG_IMPOSTOR_H_
#define QUENLOR_TESTS_SUPPORT_PG_IMPOSTOR_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quenlor::testing {

class PgImpostor {
 public:
  static constexpr uid_t kNobody = 65534;

  PgImpostor() {
    int report[2];
    int ready[2];
    if (::pipe(report) != 0 || ::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(ready[0]);
      ServeForever(report[1], ready[1]);  // never returns
    }
    ::close(report[1]);
    ::close(ready[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
    // The child reports its port (0: it could not listen) and its uid.
    uint32_t hello[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof hello) {
      const ssize_t n = ::read(ready[0], reinterpret_cast<char*>(hello) + got, sizeof hello - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(ready[0]);
    port_ = static_cast<int>(hello[0]);
    uid_ = hello[1];
  }
  PgImpostor(const PgImpostor&) = delete;
  PgImpostor& operator=(const PgImpostor&) = delete;
  ~PgImpostor() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(report_);
  }

  int port() const { return port_; }
  uid_t uid() const { return uid_; }
  std::string Uri(const std::string& params) const {
    return "postgresql://quenlor@127.0.0.1:" + std::to_string(port_) + "/db" +
           (params.empty() ? "" : "?" + params);
  }

  // What the impostor saw so far: connections accepted, passwords received.
  int Connections() { return Drain(), connections_; }
  int Passwords() { return Drain(), passwords_; }

 private:
  void Drain() {
    char events[64];
    ssize_t n;
    while ((n = ::read(report_, events, sizeof events)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (events[i] == 'C') ++connections_;
        if (events[i] == 'P') ++passwords_;
      }
    }
  }

  static bool ReadExactly(int fd, void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one length-prefixed message body (after the 4-byte length).
  static bool ReadBody(int fd, std::string& body) {
    uint32_t length = 0;
    if (!ReadExactly(fd, &length, 4)) return false;
    length = ntohl(length);
    if (length < 4 || length > 65536) return false;
    body.resize(length - 4);
    return ReadExactly(fd, body.data(), body.size());
  }

  static void Serve(int client, int report) {
    (void)::write(report, "C", 1);
    std::string body;
    // Startup: SSLRequest and GSSENCRequest are refused with 'N'; then the
    // startup message itself.
    for (;;) {
      if (!ReadBody(client, body) || body.size() < 4) return;
      uint32_t code = 0;
      std::memcpy(&code, body.data(), 4);
      code = ntohl(code);
      if (code == 80877103 || code == 80877104) {
        if (::write(client, "N", 1) != 1) return;
        continue;
      }
      break;
    }
    // AuthenticationCleartextPassword: 'R', length 8, code 3.
    const unsigned char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    if (::write(client, ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return;
    char type = 0;
    if (!ReadExactly(client, &type, 1)) return;
    if (type == 'p' && ReadBody(client, body) && !body.empty()) (void)::write(report, "P", 1);
  }

  [[noreturn]] static void ServeForever(int report, int ready) {
    if (::geteuid() == 0) {
      // As unprivileged as any other local process.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint32_t hello[2] = {0, static_cast<uint32_t>(::geteuid())};
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      hello[0] = ntohs(addr.sin_port);
    }
    (void)::write(ready, hello, sizeof hello);
    ::close(ready);
    if (hello[0] == 0) ::_exit(2);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      Serve(client, report);
      ::close(client);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int port_ = 0;
  uid_t uid_ = 0;
  int connections_ = 0;
  int passwords_ = 0;
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_PG_IMPOSTOR_H_
