// What the tests and the benchmark of pam_quenlor share: a machine root that
// `quenlor init` makes (accounts are then added through the public API), a
// PAM service file in a directory of its own for pam_start_confdir, and a
// conversation function that answers the password prompt.
//
// Not thread-safe: a Conversation belongs to one transaction at a time.
#ifndef QUENLOR_PAM_PAM_TEST_SUPPORT_H_
#define QUENLOR_PAM_PAM_TEST_SUPPORT_H_

#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace quenlor::pam_testing {

// What the conversation answered and heard.
struct Conversation {
  explicit Conversation(std::string answer = std::string()) : password(std::move(answer)) {}
  std::string password;
  int prompts = 0;
  std::vector<std::string> messages;
};

inline int Converse(int count, const struct pam_message** messages,
                    struct pam_response** responses, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      ++conversation->prompts;
      out[i].resp = strdup(conversation->password.c_str());
    } else {
      conversation->messages.push_back(messages[i]->msg == nullptr ? "" : messages[i]->msg);
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

// One line of a service file.
inline std::string ModuleLine(const std::string& type, const std::string& control,
                              const std::string& module, const std::string& options) {
  return type + "\t" + control + "\t" + module + (options.empty() ? "" : "\t" + options) + "\n";
}

// Writes the service `name` into `confdir`.
inline void WriteService(const std::string& confdir, const std::string& name,
                         const std::string& lines) {
  std::ofstream(confdir + "/" + name) << lines;
}

// Runs `quenlor init` for a new machine root at `root`, keyed with
// `database_key`. False when it failed.
inline bool InitMachineRoot(const std::string& quenlor, const std::string& root,
                            const std::string& database_key) {
  const std::string command =
      "'" + quenlor + "' init --root '" + root + "' --password-stdin >/dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fprintf(pipe, "%s\n", database_key.c_str());
  return ::pclose(pipe) == 0;
}

}  // namespace quenlor::pam_testing

#endif  // QUENLOR_PAM_PAM_TEST_SUPPORT_H_
