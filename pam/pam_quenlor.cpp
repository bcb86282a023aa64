// pam_quenlor: a Linux-PAM module that checks names and passwords against the
// accounts of a Quenlor machine root, through the public C++ API alone.
//
//   auth      pam_sm_authenticate: CheckUser with the PAM user and token;
//             success when it gives a rights number (at least min_right).
//   account   pam_sm_acct_mgmt: the name has an active account (with a
//             rights number of at least min_right).
//   setcred   nothing to set: PAM_SUCCESS.
//   password  refused (PAM_AUTHTOK_ERR): `quenlor user passwd` changes
//             passwords.
//
// Options: root=DIR (the machine root, absolute; default /etc/quenlor),
// min_right=N, use_first_pass (only the password an earlier module got),
// try_first_pass (that password if there is one, else ask), debug (outcomes
// to syslog through pam_syslog). Without either pass option the module asks
// for the password itself. The module runs inside privileged processes, so the machine
// root comes from its options only, never from the environment.
//
// The module writes nothing to the terminal itself: its one message, the
// password stack's pointer to `quenlor user passwd`, goes through the
// application's conversation (pam_error), and not when PAM_SILENT asks for
// quiet. It logs no password, wipes its copies of the password before it
// returns, and keeps nothing between calls: every call
// makes its own Users object, so calls on different threads share nothing.
// An unknown name costs the same as a wrong password (CheckUser's rule);
// the module adds no step that depends on which of the two it was.
// The entry points PAM looks up are the only symbols the module exports.
#pragma GCC visibility push(default)
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#pragma GCC visibility pop
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coding/coding.h"
#include "quenlor/error.hpp"
#include "quenlor/recordset.hpp"
#include "quenlor/users.hpp"
#include "quenlor/value.hpp"

namespace {

constexpr char kDefaultRoot[] = "/etc/quenlor";

struct Options {
  std::string root = kDefaultRoot;
  std::optional<int32_t> min_right;
  bool use_first_pass = false;
  bool try_first_pass = false;
  bool debug = false;
};

// Names as they may appear in a log line: control characters become '?'.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (text.size() > 64) out += "...";
  return out;
}

// Reads the module's options. False, after logging why, for one it cannot
// use: the call then fails with PAM_SERVICE_ERR.
bool ParseOptions(pam_handle_t* pamh, int argc, const char** argv, Options& options) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] == nullptr ? std::string_view() : argv[i];
    if (arg == "debug") {
      options.debug = true;
    } else if (arg == "use_first_pass") {
      options.use_first_pass = true;
    } else if (arg == "try_first_pass") {
      options.try_first_pass = true;
    } else if (arg.substr(0, 5) == "root=") {
      options.root = std::string(arg.substr(5));
      if (options.root.empty() || options.root.front() != '/') {
        pam_syslog(pamh, LOG_ERR, "root= needs an absolute directory, not \"%s\"",
                   Printable(options.root).c_str());
        return false;
      }
    } else if (arg.substr(0, 10) == "min_right=") {
      const std::string_view number = arg.substr(10);
      int32_t value = 0;
      if (!quenlor::platform::ParseWhole(number, value)) {
        pam_syslog(pamh, LOG_ERR, "min_right= needs a 32-bit integer, not \"%s\"",
                   Printable(number).c_str());
        return false;
      }
      options.min_right = value;
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option \"%s\" ignored", Printable(arg).c_str());
    }
  }
  return true;
}

// A missing machine root is a lookup that cannot succeed, which PAM tells
// apart from a refused login. Whether the root may be trusted is the
// component's own lookup to decide.
bool RootPresent(pam_handle_t* pamh, const Options& options) {
  struct stat st;
  if (::stat(options.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  pam_syslog(pamh, LOG_ERR, "machine root %s is not a directory", options.root.c_str());
  return false;
}

bool RightAllowed(const Options& options, int32_t right) {
  return !options.min_right.has_value() || right >= *options.min_right;
}

// Whether an account row's rights number satisfies min_right. One that is
// Null or not a 32-bit integer satisfies none.
bool RowAllowed(const Options& options, const quenlor::Value& right) {
  if (!options.min_right.has_value()) return true;
  if (right.IsNull()) return false;
  try {
    return RightAllowed(options, right.ToInt32());
  } catch (const quenlor::Error&) {
    return false;
  }
}

// A copy of the password that is wiped, all of its buffer, when it goes
// away (also after its text was moved out: a short text stays in place).
class WipedText {
 public:
  explicit WipedText(std::u16string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { ::explicit_bzero(text_.data(), text_.capacity() * sizeof(char16_t)); }
  std::u16string& get() { return text_; }

 private:
  std::u16string text_;
};

class WipedBytes {
 public:
  explicit WipedBytes(std::string text) : text_(std::move(text)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { ::explicit_bzero(text_.data(), text_.capacity()); }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// PAM's answer for a failure to get the user or the token (also when libpam
// said success and gave nothing).
int ConversationFailure(int rc) {
  if (rc == PAM_SUCCESS) return PAM_SERVICE_ERR;
  return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
}

// The PAM user of the call, once the machine root is known to be there.
int GetUser(pam_handle_t* pamh, const Options& options, const char** user) {
  const int rc = pam_get_user(pamh, user, nullptr);
  if (rc != PAM_SUCCESS || *user == nullptr) return ConversationFailure(rc);
  return RootPresent(pamh, options) ? PAM_SUCCESS : PAM_AUTHINFO_UNAVAIL;
}

quenlor::UsersOptions ComponentOptions(const Options& options) {
  quenlor::UsersOptions users_options;
  users_options.machine_root = options.root;
  return users_options;
}

void Debug(pam_handle_t* pamh, const Options& options, const char* user, const char* outcome) {
  if (options.debug) pam_syslog(pamh, LOG_DEBUG, "\"%s\" %s", Printable(user).c_str(), outcome);
}

// The password: the one an earlier module in the stack got (PAM_AUTHTOK)
// when a pass option says so, else asked for. What is asked for becomes
// PAM_AUTHTOK, for the modules after this one.
int GetPassword(pam_handle_t* pamh, const Options& options, const char** token) {
  if (options.use_first_pass || options.try_first_pass) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &item) == PAM_SUCCESS && item != nullptr) {
      *token = static_cast<const char*>(item);
      return PAM_SUCCESS;
    }
    if (options.use_first_pass) return PAM_AUTHTOK_RECOVERY_ERR;
  } else {
    // pam_get_authtok would hand back an earlier module's password.
    const int rc = pam_set_item(pamh, PAM_AUTHTOK, nullptr);
    if (rc != PAM_SUCCESS) return rc;
  }
  const int rc = pam_get_authtok(pamh, PAM_AUTHTOK, token, nullptr);
  return rc == PAM_SUCCESS && *token != nullptr ? PAM_SUCCESS : ConversationFailure(rc);
}

int Authenticate(pam_handle_t* pamh, int flags, const Options& options) {
  const char* user = nullptr;
  int rc = GetUser(pamh, options, &user);
  if (rc != PAM_SUCCESS) return rc;
  const char* token = nullptr;
  rc = GetPassword(pamh, options, &token);
  if (rc != PAM_SUCCESS) return rc;

  const std::u16string name = quenlor::FromUtf8(user);
  WipedText password(quenlor::FromUtf8(token));
  // Text that is not UTF-8 would be read with replacement characters, so
  // that different passwords could meet; it is checked all the same (the
  // same cost) and then refused, as is an empty password when the caller
  // forbids one (PAM_DISALLOW_NULL_AUTHTOK).
  const bool exact = quenlor::ToUtf8(name) == user &&
                     WipedBytes(quenlor::ToUtf8(password.get())).get() == token &&
                     !((flags & PAM_DISALLOW_NULL_AUTHTOK) != 0 && *token == '\0');
  quenlor::Users users(ComponentOptions(options));
  const int32_t right = users.CheckUser(name, std::move(password.get()));

  if (right == quenlor::kFailure || !exact) {
    Debug(pamh, options, user, "has no account with that password");
    return PAM_AUTH_ERR;
  }
  if (!RightAllowed(options, right)) {
    Debug(pamh, options, user, "has a rights number below min_right");
    return PAM_AUTH_ERR;
  }
  Debug(pamh, options, user, "authenticated");
  return PAM_SUCCESS;
}

int CheckAccount(pam_handle_t* pamh, const Options& options) {
  const char* user = nullptr;
  const int rc = GetUser(pamh, options, &user);
  if (rc != PAM_SUCCESS) return rc;
  const std::u16string name = quenlor::FromUtf8(user);
  if (quenlor::ToUtf8(name) != user) return PAM_USER_UNKNOWN;

  quenlor::Users users(ComponentOptions(options));
  const std::unique_ptr<quenlor::Recordset> rows = users.GetUsers();
  if (rows == nullptr) {
    Debug(pamh, options, user, "cannot be looked up: the account database is not available");
    return PAM_AUTHINFO_UNAVAIL;
  }
  // The active accounts of that name (compared exactly, as CheckUser does);
  // one whose rights number is high enough lets the user in.
  bool known = false, allowed = false;
  for (; !rows->IsEOF() && !allowed; rows->MoveNext()) {
    const quenlor::Fields fields = rows->Fields();
    const quenlor::Value& row_name = fields.Item(u"xName").Value();
    if (row_name.IsNull() || row_name.ToText() != name) continue;
    known = true;
    allowed = RowAllowed(options, fields.Item(u"xRight").Value());
  }
  Debug(pamh, options, user,
        allowed ? "is an active account"
        : known ? "has no active account with a rights number of min_right"
                : "has no active account");
  return allowed ? PAM_SUCCESS : known ? PAM_PERM_DENIED : PAM_USER_UNKNOWN;
}

// Runs one entry point: options first, and no exception ever reaches PAM.
template <typename F>
int Run(pam_handle_t* pamh, int argc, const char** argv, F body) {
  try {
    Options options;
    if (!ParseOptions(pamh, argc, argv, options)) return PAM_SERVICE_ERR;
    return body(options);
  } catch (const std::bad_alloc&) {
    return PAM_BUF_ERR;
  } catch (...) {
    return PAM_SERVICE_ERR;
  }
}

}  // namespace

#define QUENLOR_PAM_EXPORT extern "C"

QUENLOR_PAM_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc,
                                           const char** argv) {
  return Run(pamh, argc, argv,
             [&](const Options& options) { return Authenticate(pamh, flags, options); });
}

QUENLOR_PAM_EXPORT int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/,
                                      const char** /*argv*/) {
  return PAM_SUCCESS;
}

QUENLOR_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t* pamh, int /*flags*/, int argc,
                                        const char** argv) {
  return Run(pamh, argc, argv, [&](const Options& options) { return CheckAccount(pamh, options); });
}

QUENLOR_PAM_EXPORT int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int /*argc*/,
                                        const char** /*argv*/) {
  if ((flags & PAM_PRELIM_CHECK) != 0 && (flags & PAM_SILENT) == 0) {
    pam_error(pamh, "%s", "Quenlor passwords are changed with: quenlor user passwd NAME");
  }
  return PAM_AUTHTOK_ERR;
}
