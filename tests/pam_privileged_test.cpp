// pam_quenlor in a set-user-ID login program that an unprivileged user
// starts, on a server deployment: the program has root's privileges and its
// caller's environment, and nothing of that environment (libpq's variables,
// a service file of the caller's) may change which table the login reads.
// A look-alike account table in a schema of its own, with a password of the
// caller's, is the bait; the control logs in with the real password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/engines/postgres_engine.h"
#include "quenlor/users.hpp"
#include "tests/support/child_process.h"
#include "tests/support/cli_runner.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

constexpr char kRealPassword[] = "real-root-pass-41";
constexpr char kBaitPassword[] = "bait-root-pass-42";

// Runs the set-user-ID `program` as nobody with exactly `environment`,
// feeding it `password`; its exit status (the PAM result).
int RunAsNobody(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, const std::string& password) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    if (!testing::DropPrivileges()) ::_exit(90);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(91);
  }
  ::close(in[0]);
  const std::string line = password + "\n";
  (void)!::write(in[1], line.data(), line.size());
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PamPrivilegedCallerTest, TheCallersLibpqVariablesNeverChooseTheTable) {
  auto server = testing::PgTestServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy for another user";
  ASSERT_FALSE(server->socket_uri.empty());

  // The real accounts: the public table of the database, through a URI that
  // names no schema (so that the session's search path decides).
  testing::TempRoot top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const auto admin = [&] { return engines::OpenPostgres(server->Params(server->uri)); };
  admin()->Execute("DROP TABLE IF EXISTS public.ucaccount", {});
  ASSERT_EQ(testing::Quenlor(top, {"init", "--database", server->socket_uri, "--password-stdin"},
                             server->password + "\n").status, 0);
  Users real(UsersOptions{top.path()});
  ASSERT_EQ(real.AddUser(u"root", FromUtf8(kRealPassword), 9), 0);

  // The bait: a look-alike table in a schema that another role could make.
  testing::PgTestSchema bait(*server);
  {
    testing::TempRoot bait_root;
    ASSERT_EQ(testing::Quenlor(bait_root, {"init", "--database", bait.Uri(server->socket_uri), "--password-stdin"},
                               server->password + "\n").status, 0);
    Users bait_users(UsersOptions{bait_root.path()});
    ASSERT_EQ(bait_users.AddUser(u"root", FromUtf8(kBaitPassword), 9), 0);
  }
  const std::string steer = "-csearch_path=" + bait.name();
  // A service file of the caller's whose service sets that search path.
  const std::string service_file = top / "caller/pg_service.conf";
  top.Write("caller/pg_service.conf", "[evil]\noptions=" + steer + "\n", 0644);
  ASSERT_EQ(::chown((top / "caller").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::chown(service_file.c_str(), testing::kNobody, testing::kNobody), 0);

  // su-like: a set-user-ID root login program, PAM's auth and account stacks.
  top.Write("pam.d/quenlor-login",
            "auth\trequired\t" PAM_QUENLOR_MODULE "\troot=" + top.path() + "\n" +
                "account\trequired\t" PAM_QUENLOR_MODULE "\troot=" + top.path() + " min_right=1\n",
            0644);
  const std::string login = top / "login";
  std::filesystem::copy_file(PAM_LOGIN_DRIVER, login);
  ASSERT_EQ(::chown(login.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(login.c_str(), 04755), 0);

  struct Case {
    const char* route;
    std::vector<std::string> environment;
    bool real_password_logs_in;  // false: the variable refuses the connection
  } cases[] = {
      {"control", {}, true},
      {"session options", {"PGOPTIONS=" + steer}, false},
      {"caller's service file", {"PGSERVICEFILE=" + service_file, "PGSERVICE=evil"}, false},
      {"system service directory", {"PGSYSCONFDIR=" + top / "caller", "PGSERVICE=evil"}, false},
      {"another address", {"PGHOSTADDR=127.0.0.1"}, false},
      {"caller's root certificate", {"PGSSLROOTCERT=" + service_file}, false},
      {"caller's password file", {"PGPASSFILE=" + service_file}, false},
      {"caller's time zone", {"PGTZ=UTC"}, false},
      // Parameters the URI or the engine sets: the variables change nothing.
      {"pinned", {"PGSSLMODE=disable", "PGCONNECT_TIMEOUT=1", "PGTARGETSESSIONATTRS=read-only",
                  "PGDATABASE=postgres", "PGUSER=nobody", "PGPORT=1", "PGKRBSRVNAME=x", "PGAPPNAME=x"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::vector<std::string> environment = c.environment;
    environment.push_back("PATH=/usr/bin:/bin");
    const std::vector<std::string> args{top / "pam.d", "quenlor-login", "root"};
    EXPECT_NE(RunAsNobody(login, args, environment, kBaitPassword), 0);
    const int real_login = RunAsNobody(login, args, environment, kRealPassword);
    if (c.real_password_logs_in) {
      EXPECT_EQ(real_login, 0);
    } else {
      EXPECT_NE(real_login, 0);
    }
  }
  admin()->Execute("DROP TABLE public.ucaccount", {});
}

}  // namespace
}  // namespace quenlor
