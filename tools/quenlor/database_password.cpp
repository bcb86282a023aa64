// The database password that `quenlor init` makes or accepts, on every
// system (see init_root.h).
#include <sodium.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/engines/postgres_uri.h"
#include "platform/settings/protected_password.h"
#include "platform/settings/settings.h"
#include "tools/quenlor/init_root.h"

namespace quenlor::cli {

namespace {

constexpr size_t kRawKeyBytes = 32;
// A password given to init is refused below this many characters unless
// the administrator insists (--weak-password).
constexpr size_t kMinimumGivenPasswordLength = 16;

// Characters (code points) of a UTF-8 text.
size_t CharacterCount(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

platform::Secret GenerateDatabasePassword() {
  unsigned char key[kRawKeyBytes];
  randombytes_buf(key, sizeof key);
  char hex[kRawKeyBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  sodium_memzero(key, sizeof key);
  platform::Secret password;
  password.reserve(kRawKeyBytes * 2 + 3);
  password.append("x'");
  password.append(std::string_view(hex, kRawKeyBytes * 2));
  password.push_back('\'');
  sodium_memzero(hex, sizeof hex);
  return password;
}

platform::Secret InitPassword(const InitOptions& options, InitResult& result) {
  if (options.password) return options.password->Copy();
  platform::Secret password = GenerateDatabasePassword();
  result.password_generated = true;
  return password;
}

void CheckGivenPasswordLength(const InitOptions& options) {
  if (options.password && !options.weak_password &&
      CharacterCount(options.password->view()) < kMinimumGivenPasswordLength) {
    throw std::runtime_error("the database password is shorter than " + std::to_string(kMinimumGivenPasswordLength) +
                             " characters; choose a longer one, or give --weak-password to keep it");
  }
}

void CheckServerOptions(const InitOptions& options) {
  // The message never repeats the URI: it holds the password.
  if (engines::ServerUriHoldsPassword(options.database)) {
    throw std::runtime_error(
        "the database URI carries a password; leave it out of the URI and give it with "
        "--password-stdin, so that it is kept in quenlor.conf only");
  }
  // A server role has its password already; one made up here would not
  // log in.
  if (!options.password) {
    throw std::runtime_error("a server database needs the password of its role; give it with --password-stdin");
  }
  // The message never repeats the URI: it may hold a password.
  const std::string transport = engines::ServerTransportProblem(options.database);
  if (!transport.empty() && !options.allow_unverified_server) {
    throw std::runtime_error(transport +
                             " (--allow-unverified-server writes AllowUnverifiedServer = yes into quenlor.conf "
                             "instead: unsafe, whoever answers gets the password)");
  }
}

platform::Secret SettingsWithPassword(std::string_view settings, std::string_view password) {
  // The line to replace is the one the settings reader takes: the same
  // rules for blanks, comments, case and repeats, by construction.
  platform::Settings parsed;
  platform::ParseSettingsText(settings, parsed, nullptr);
  if (!parsed.password_line) throw std::runtime_error("the settings file holds no DatabasePassword line");
  const platform::Settings::LineSpan line = *parsed.password_line;
  platform::Secret text;
  text.reserve(settings.size() + password.size());
  text.append(settings.substr(0, line.offset));
  text.append("DatabasePassword = ");
  text.append(password);
  text.append(settings.substr(line.offset + line.size));
  return text;
}

platform::Secret SettingsValueOf(std::string_view password) {
  if (!platform::SystemProtectsPasswords()) return platform::Secret(password);
  const std::optional<std::string> stored = platform::ProtectDatabasePassword(password);
  if (!stored) throw std::runtime_error("the system could not protect the database password (DPAPI)");
  return platform::Secret(*stored);
}

}  // namespace quenlor::cli
