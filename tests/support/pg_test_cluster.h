// Test support: a primary with streaming standbys of a test's own, started
// through scripts/pg-test-server in a temporary directory, and a loopback
// TCP relay that can refuse or cut connections on the way to a server.
//
// PgTestCluster(n) starts a primary and n standbys (standby1 synchronous),
// with TLS; server() names all of them in one URI, host by host, with the
// test CA and verify-full. Kill() and Promote() act on one server by name
// (primary, standby1, ...), and Sql() runs SQL there as the superuser; the
// destructor stops every server and removes the directory. ok() is false,
// with why() set, when the cluster did not start.
//
// TcpRelay listens on 127.0.0.1 at a port of the kernel's choice and relays
// each connection to a server port, after closing the first `refuse_first`
// ones at once (a server that dies during the connect). DropAll() cuts every
// relayed connection, as a server that died would. Both are for one test
// thread; the relay's own threads stop in its destructor.
#ifndef QUENLOR_TESTS_SUPPORT_PG_TEST_CLUSTER_H_
#define QUENLOR_TESTS_SUPPORT_PG_TEST_CLUSTER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pg_test_server.h"

namespace quenlor::testing {

// The URI with TLS verified against the test CA and bound to the channel,
// when the server speaks TLS: the engine sends the password only so.
inline std::string VerifiedTlsUri(std::string uri, const std::string& ca_file) {
  if (ca_file.empty()) return uri;
  return WithUriParam(WithUriParam(std::move(uri), "sslmode=verify-full&channel_binding=require"),
                      "sslrootcert=" + ca_file);
}

// Runs a shell command line; returns its exit status (-1 if it did not run).
inline int RunShell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

class PgTestCluster {
 public:
  explicit PgTestCluster(int standbys) {
    char templ[] = "/tmp/quenlor-pair-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = templ;
    const std::string log = dir_ + ".log";
    if (Script("start " + dir_ + " --standbys " + std::to_string(standbys), log) != 0) {
      std::ifstream in(log);
      why_ = std::string(std::istreambuf_iterator<char>(in), {});
      return;
    }
    std::remove(log.c_str());
    std::map<std::string, std::string> env = ReadEnv(dir_ + "/env");
    server_.ca_file = env["QUENLOR_TEST_PG_CA"];
    server_.uri = VerifiedTlsUri(env["QUENLOR_TEST_PG_HOSTS_URI"], server_.ca_file);
    std::ifstream pw(env["QUENLOR_TEST_PG_PASSWORD_FILE"], std::ios::binary);
    std::getline(pw, server_.password);
    ports_.push_back(std::atoi(env["QUENLOR_TEST_PG_PORT"].c_str()));
    std::istringstream standby_ports(env["QUENLOR_TEST_PG_STANDBY_PORTS"]);
    for (int port; standby_ports >> port;) ports_.push_back(port);
    ok_ = !server_.uri.empty() && !server_.password.empty() && ports_.size() == size_t(standbys) + 1;
    if (!ok_) why_ = "the script's environment file is incomplete";
  }
  PgTestCluster(const PgTestCluster&) = delete;
  PgTestCluster& operator=(const PgTestCluster&) = delete;
  ~PgTestCluster() {
    if (!dir_.empty()) Script("stop " + dir_, "/dev/null");
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Every server in one URI (primary first), TLS verified.
  const PgTestServer& server() const { return server_; }
  // Ports: [0] the primary's, [k] standbyK's.
  const std::vector<int>& ports() const { return ports_; }
  // One server alone, TLS verified.
  std::string HostUri(size_t index) const {
    return VerifiedTlsUri("postgresql://quenlor@127.0.0.1:" + std::to_string(ports_.at(index)) + "/quenlor_test",
                          server_.ca_file);
  }

  bool Kill(const std::string& name) { return Script("kill " + dir_ + " " + name, "/dev/null") == 0; }
  bool Promote(const std::string& name) { return Script("promote " + dir_ + " " + name, "/dev/null") == 0; }
  // Runs SQL as the superuser on one server.
  bool Sql(const std::string& name, const std::string& sql) {
    const std::string file = dir_ + "/test.sql";
    std::ofstream(file) << sql << "\n";
    const bool ok = Script("sql " + dir_ + " " + name + " <" + file, "/dev/null") == 0;
    std::remove(file.c_str());
    return ok;
  }

 private:
  static int Script(const std::string& args, const std::string& log) {
    return RunShell(std::string(QUENLOR_SOURCE_DIR) + "/scripts/pg-test-server " + args + " >" + log + " 2>&1");
  }

  // Lines of the form export NAME='value'.
  static std::map<std::string, std::string> ReadEnv(const std::string& path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find("='");
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos || line.back() != '\'') continue;
      env[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    return env;
  }

  std::string dir_;
  std::string why_;
  bool ok_ = false;
  PgTestServer server_;
  std::vector<int> ports_;
};

class TcpRelay {
 public:
  TcpRelay(int upstream_port, int refuse_first) : upstream_port_(upstream_port), refuse_first_(refuse_first) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  int port() const { return port_; }
  // Connections accepted so far, refused ones included.
  int accepted() const { return accepted_; }
  // Cuts every relayed connection and waits (at most 5 s) until they are closed.
  void DropAll() {
    ++generation_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (active_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (++accepted_ <= refuse_first_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(upstream_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      ++active_;
      relays_.emplace_back([this, client, server, generation = generation_.load()] {
        Relay(client, server, generation);
      });
    }
  }

  void Relay(int client, int server, int generation) {
    char buffer[16384];
    bool open = true;
    while (open && !stop_ && generation_ == generation) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          open = false;
          break;
        }
        for (ssize_t sent = 0; sent < got && open;) {
          const ssize_t n = ::write(fds[1 - i].fd, buffer + sent, static_cast<size_t>(got - sent));
          if (n <= 0) open = false;
          else sent += n;
        }
      }
    }
    ::close(client);
    ::close(server);
    --active_;
  }

  int upstream_port_;
  int refuse_first_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> active_{0};
  std::atomic<int> generation_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor only, joined after it
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_PG_TEST_CLUSTER_H_
