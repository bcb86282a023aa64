// Test support: the PostgreSQL server that scripts/pg-test-server starts.
//
// PgTestServer::FromEnvironment() reads QUENLOR_TEST_PG_URI,
// QUENLOR_TEST_PG_SOCKET_URI, QUENLOR_TEST_PG_PASSWORD_FILE and
// QUENLOR_TEST_PG_CA; it returns nothing when no server was started, so that a
// test can skip, unless QUENLOR_TEST_PG_REQUIRED=1 (scripts/test sets it):
// then a missing server also fails the test, so that a run that was meant to
// cover the server cannot pass by skipping. PgTestSchema gives one test a schema of its own on that
// server (tests run in parallel and all use the table name UcAccount) and
// drops it afterwards; Uri() names the server with that schema first on the
// search path. Both are plain single-thread helpers. ClosedLoopbackPort()
// names a port on 127.0.0.1 with nothing listening: a server that is down.
#ifndef QUENLOR_TESTS_SUPPORT_PG_TEST_SERVER_H_
#define QUENLOR_TESTS_SUPPORT_PG_TEST_SERVER_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/engines/postgres_engine.h"

namespace quenlor::testing {

struct PgTestServer {
  std::string uri;         // TCP on 127.0.0.1, no password in it
  std::string socket_uri;  // the same database over the unix socket
  std::string password;    // the test role's password
  std::string ca_file;     // the CA of the server's certificate; empty without TLS

  static std::optional<PgTestServer> FromEnvironment() {
    const char* uri = std::getenv("QUENLOR_TEST_PG_URI");
    const char* password_file = std::getenv("QUENLOR_TEST_PG_PASSWORD_FILE");
    if (uri == nullptr || *uri == '\0' || password_file == nullptr) {
      const char* required = std::getenv("QUENLOR_TEST_PG_REQUIRED");
      if (required != nullptr && std::string_view(required) == "1") {
        FailForMissingServer();
      }
      return std::nullopt;
    }
    PgTestServer server;
    server.uri = uri;
    const char* socket_uri = std::getenv("QUENLOR_TEST_PG_SOCKET_URI");
    if (socket_uri != nullptr) server.socket_uri = socket_uri;
    const char* ca = std::getenv("QUENLOR_TEST_PG_CA");
    if (ca != nullptr) server.ca_file = ca;
    std::ifstream in(password_file, std::ios::binary);
    server.password.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!server.password.empty() &&
           (server.password.back() == '\n' || server.password.back() == '\r')) {
      server.password.pop_back();
    }
    return server;
  }

  // A fatal failure, so that neither the body nor the rest of the fixture
  // runs after it.
  static void FailForMissingServer() {
    FAIL() << "QUENLOR_TEST_PG_REQUIRED=1, but QUENLOR_TEST_PG_URI and QUENLOR_TEST_PG_PASSWORD_FILE "
              "name no test server";
  }

  engines::OpenParams Params(std::string data_source) const {
    return engines::OpenParams{std::move(data_source), password};
  }
};

// Appends a query parameter to a URI.
inline std::string WithUriParam(std::string uri, std::string_view param) {
  uri += uri.find('?') == std::string::npos ? '?' : '&';
  uri += param;
  return uri;
}

// A port that was free a moment ago: bound to 127.0.0.1 by the kernel's
// choice, then released without ever listening. Returns 0 on failure.
inline int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The server's URI with its host and port replaced by 127.0.0.1 and a port
// with nothing listening; the rest (user, database, parameters) kept.
inline std::string DownServerUri(std::string_view uri) {
  const size_t authority = uri.find("://") + 3;
  const size_t path = uri.find('/', authority);
  const size_t at = uri.rfind('@', path);
  std::string user = at != std::string_view::npos && at >= authority
                         ? std::string(uri.substr(authority, at + 1 - authority))
                         : std::string();
  return std::string(uri.substr(0, authority)) + user + "127.0.0.1:" +
         std::to_string(ClosedLoopbackPort()) + std::string(uri.substr(path));
}

class PgTestSchema {
 public:
  explicit PgTestSchema(const PgTestServer& server) : server_(server) {
    std::random_device device;
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(device() % 1000000000u);
    // The name is made of letters, digits and underscores only.
    engines::OpenPostgres(server_.Params(server_.uri))->Execute("CREATE SCHEMA " + name_, {});
  }
  PgTestSchema(const PgTestSchema&) = delete;
  PgTestSchema& operator=(const PgTestSchema&) = delete;
  ~PgTestSchema() {
    try {
      engines::OpenPostgres(server_.Params(server_.uri))
          ->Execute("DROP SCHEMA " + name_ + " CASCADE", {});
    } catch (...) {
      // The whole cluster is thrown away after the run.
    }
  }

  const std::string& name() const { return name_; }
  // The server's URI (or another one of the same database) with this schema
  // as the search path.
  std::string Uri(std::string_view base) const {
    return WithUriParam(std::string(base), "options=-csearch_path%3D" + name_);
  }
  std::string Uri() const { return Uri(server_.uri); }
  engines::OpenParams Params() const { return server_.Params(Uri()); }

 private:
  const PgTestServer& server_;
  std::string name_;
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_PG_TEST_SERVER_H_
