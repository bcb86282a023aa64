// The cost of a PAM login through pam_quenlor against the bare CheckUser it
// wraps, on one machine root with one account. Each figure is one right
// password (a real Argon2id verification, which dominates), so the ratio
// shows what the module and libpam add:
//   CheckUser           one Users object, CheckUser again and again
//   CheckUserNewObject  a new Users object for every check (what the module does)
//   PamAuthenticate     pam_authenticate on one open PAM handle
//   PamTransaction      pam_start_confdir, pam_authenticate, pam_end
//   PamWrongPassword, PamUnknownName
//                       pam_authenticate failing either way, which must cost
//                       the same
// Builds against libquenlor.so and the public headers only, like the module.
#include <security/pam_appl.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pam/pam_test_support.h"
#include "quenlor/users.hpp"

namespace {

namespace fs = std::filesystem;
using quenlor::pam_testing::Conversation;

constexpr char kService[] = "quenlor-bench";

// One machine root and service directory for the whole run.
struct Setup {
  std::string top, root, confdir;
  bool ok = false;

  Setup() {
    std::string templ = (fs::temp_directory_path() / "quenlor-pam-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return;
    top = templ;
    root = top + "/root";
    confdir = top + "/pam.d";
    fs::create_directories(confdir);
    // init refuses a given database password of fewer than 16 characters.
    if (!quenlor::pam_testing::InitMachineRoot(QUENLOR_BINARY_DIR "/quenlor", root, "pam-bench-database-key")) {
      return;
    }
    quenlor::UsersOptions options;
    options.machine_root = root;
    if (quenlor::Users(options).AddUser(u"alice", u"alice-pass", 5) != 0) return;
    quenlor::pam_testing::WriteService(
        confdir, kService,
        quenlor::pam_testing::ModuleLine("auth", "required", PAM_QUENLOR_MODULE, "root=" + root));
    ok = true;
  }
  ~Setup() {
    if (!top.empty()) fs::remove_all(top);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

quenlor::UsersOptions Options() {
  quenlor::UsersOptions options;
  options.machine_root = TheSetup().root;
  return options;
}

void CheckUser(benchmark::State& state) {
  if (!TheSetup().ok) return state.SkipWithError("no machine root");
  quenlor::Users users(Options());
  for (auto _ : state) {
    if (users.CheckUser(u"alice", u"alice-pass") != 5) return state.SkipWithError("check failed");
  }
}

void CheckUserNewObject(benchmark::State& state) {
  if (!TheSetup().ok) return state.SkipWithError("no machine root");
  for (auto _ : state) {
    quenlor::Users users(Options());
    if (users.CheckUser(u"alice", u"alice-pass") != 5) return state.SkipWithError("check failed");
  }
}

// pam_authenticate again and again on one handle, expecting `expected`.
void Authenticate(benchmark::State& state, const char* user, const char* password, int expected) {
  if (!TheSetup().ok) return state.SkipWithError("no machine root");
  Conversation conversation(password);
  struct pam_conv conv = {quenlor::pam_testing::Converse, &conversation};
  pam_handle_t* pamh = nullptr;
  if (pam_start_confdir(kService, user, &conv, TheSetup().confdir.c_str(), &pamh) != PAM_SUCCESS) {
    return state.SkipWithError("pam_start_confdir failed");
  }
  for (auto _ : state) {
    if (pam_authenticate(pamh, 0) != expected) {
      state.SkipWithError("pam_authenticate gave another answer");
      break;
    }
  }
  pam_end(pamh, PAM_SUCCESS);
}

void PamAuthenticate(benchmark::State& state) {
  Authenticate(state, "alice", "alice-pass", PAM_SUCCESS);
}
void PamWrongPassword(benchmark::State& state) {
  Authenticate(state, "alice", "wrong-pass", PAM_AUTH_ERR);
}
void PamUnknownName(benchmark::State& state) {
  Authenticate(state, "nobody", "alice-pass", PAM_AUTH_ERR);
}

void PamTransaction(benchmark::State& state) {
  if (!TheSetup().ok) return state.SkipWithError("no machine root");
  Conversation conversation("alice-pass");
  struct pam_conv conv = {quenlor::pam_testing::Converse, &conversation};
  for (auto _ : state) {
    pam_handle_t* pamh = nullptr;
    if (pam_start_confdir(kService, "alice", &conv, TheSetup().confdir.c_str(), &pamh) !=
        PAM_SUCCESS) {
      return state.SkipWithError("pam_start_confdir failed");
    }
    const int rc = pam_authenticate(pamh, 0);
    pam_end(pamh, rc);
    if (rc != PAM_SUCCESS) return state.SkipWithError("pam_authenticate failed");
  }
}

BENCHMARK(CheckUser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CheckUserNewObject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamAuthenticate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamWrongPassword)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamUnknownName)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
