// What a PostgreSQL URI carries: the passwords it may hold by itself, and
// whether the servers it names must prove who they are before one gets the
// password.
#include "platform/engines/postgres_uri.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coding/coding.h"
#include "platform/engines/postgres_system.h"
#include "platform/fs/fs.h"

namespace quenlor::engines {
namespace {

// %XX escapes decoded; a % without two hex digits after it stands for itself.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const int high = s[i] == '%' && i + 2 < s.size() ? platform::HexDigitValue(s[i + 1]) : -1;
    const int low = high >= 0 ? platform::HexDigitValue(s[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the passwords a data source may carry by itself sit in its text
// (user:password@ and ?password=), as (start, length), in order.
std::vector<std::pair<size_t, size_t>> UriSecretRanges(std::string_view uri) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const std::string_view rest = uri.substr(start);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && at > colon + 1) {
        ranges.emplace_back(start + colon + 1, at - colon - 1);
      }
    }
  }
  const size_t query = uri.find('?');
  if (query != std::string_view::npos) {
    size_t pos = query + 1;
    while (pos <= uri.size()) {
      size_t amp = uri.find('&', pos);
      if (amp == std::string_view::npos) amp = uri.size();
      const std::string_view pair = uri.substr(pos, amp - pos);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && eq + 1 < pair.size() &&
          PercentDecode(pair.substr(0, eq)) == "password") {
        ranges.emplace_back(pos + eq + 1, pair.size() - eq - 1);
      }
      pos = amp + 1;
    }
  }
  return ranges;
}

// Why the root certificate file at `path` cannot be trusted to say which
// servers are genuine, or empty: the file and its directory pass the
// settings file's trust rule, and the file is a regular one.
std::string RootCertificateProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  for (const std::string& place : {path, platform::fs::DirectoryOf(path)}) {
    const platform::fs::Status trust = platform::fs::CheckTrust(place);
    if (!trust.ok()) return trust.message();
  }
  return {};
}

// Why the password could reach a server that has not proved who it is, for
// one host of the URI; empty when it cannot.
std::string HostProblem(const Transport& t, std::string_view host, std::string_view hostaddr) {
  // An empty entry means libpq's default host.
  if (host.empty()) host = DefaultServerHost();
  const bool tcp = !hostaddr.empty() || !IsSocketHost(host);
  if (tcp) {
    const std::string name(hostaddr.empty() ? host : hostaddr);
    const bool verified = t.sslmode == "verify-full" || t.sslmode == "verify-ca";
    if (!verified || t.channel_binding != "require") {
      return "the server at " + name +
             " would get the password without proving who it is: the URI needs sslmode=verify-full "
             "(with sslrootcert=<CA file>) and channel_binding=require";
    }
    // Without a root certificate of its own libpq would take PGSSLROOTCERT
    // or the user's ~/.postgresql/root.crt, which whoever starts a
    // privileged host may choose.
    if (t.sslrootcert.empty()) {
      return "the server at " + name + " would be verified against a root certificate the URI does not name "
             "(libpq would take PGSSLROOTCERT or ~/.postgresql/root.crt): the URI needs sslrootcert=<CA file>";
    }
    const std::string why = RootCertificateProblem(t.sslrootcert);
    if (!why.empty()) {
      return "the root certificate " + t.sslrootcert + " cannot vouch for the server at " + name + " (" + why +
             "): it must be a regular file that root or this user owns and nobody else may write, in a "
             "directory of the same kind";
    }
    return {};
  }
  if (!t.requirepeer.empty()) return {};
  const std::string why = SocketProblem(std::string(host));
  if (why.empty()) return {};
  return why + ": the URI needs requirepeer=<server's user>";
}

// What a variable libpq reads may do to a connection when the URI leaves
// its parameter out and the engine cannot pin it (see PinEnvironment).
enum class Reach {
  kHarmless,  // credentials, stricter checks, presentation: strict only
  kSteers,    // where, whom or what: refused everywhere
};

// The parameters (by libpq keyword) whose variables an ordinary process may
// keep: they cannot change where it connects, whom it trusts or what it
// reads. Any other unpinned parameter steers.
constexpr std::string_view kHarmlessKeywords[] = {
    "password", "passfile", "sslcert", "sslkey", "sslcrl", "sslcrldir",
    "requirepeer", "gsslib", "ssl_max_protocol_version",
};

// Parameters the engine always sets itself.
constexpr std::string_view kEngineKeywords[] = {"host", "connect_timeout", "client_encoding",
                                                "application_name"};

// Variables libpq reads that are no connection parameter's own.
struct ExtraVariable {
  const char* name;
  Reach reach;
  bool only_with_service;  // read only when a service is named
};
constexpr ExtraVariable kExtraVariables[] = {
    {"PGSERVICEFILE", Reach::kSteers, true}, {"PGSYSCONFDIR", Reach::kSteers, true},
    {"PGDATESTYLE", Reach::kHarmless, false}, {"PGTZ", Reach::kHarmless, false},
    {"PGGEQO", Reach::kHarmless, false},     {"PGLOCALEDIR", Reach::kHarmless, false},
};

template <size_t N>
bool Listed(const std::string_view (&list)[N], std::string_view keyword) {
  return std::find(std::begin(list), std::end(list), keyword) != std::end(list);
}

std::string SteeringMessage(const std::string& variable, std::string_view keyword, bool strict) {
  std::string message = "the environment variable " + variable + " would change the PostgreSQL connection";
  if (!keyword.empty()) message += " (libpq reads it for " + std::string(keyword) + ", which the URI leaves out)";
  message += strict ? ": a privileged process or the PAM module takes the connection from the registry value alone; "
                      "unset it"
                    : ": unset it, or write the parameter into the URI";
  return message;
}

bool IsOptionSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The backend's own split of an options text: blanks separate words, a
// backslash takes the next character as it is.
std::vector<std::string> SplitOptionWords(std::string_view options) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < options.size(); ++i) {
    const char c = options[i];
    if (IsOptionSpace(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < options.size()) {
      word.push_back(options[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Whether `setting` (name=value, as -c takes it) names search_path; the
// server reads '-' in a name as '_' and names ignoring case.
bool NamesSearchPath(std::string_view setting) {
  const std::string_view name = setting.substr(0, setting.find('='));
  constexpr std::string_view kName = "search_path";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] == '-' ? '_' : platform::AsciiLower(name[i]);
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<EnvironmentPins> PinEnvironment(std::string_view uri, bool password_given, bool strict,
                                              EnvironmentLookup lookup) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return std::nullopt;
  }
  auto set = [&](const char* variable) {
    const char* value = lookup(variable);
    return value != nullptr && *value != '\0';
  };
  EnvironmentPins pins;
  std::string user;
  bool service_named = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    if (keyword == "user" && option->val != nullptr) user = option->val;
    if (keyword == "service" && option->val != nullptr) service_named = true;
  }
  if (user.empty()) user = EffectiveUserName();
  for (const PQconninfoOption* option = options; option->keyword != nullptr && pins.problem.empty(); ++option) {
    const std::string_view keyword = option->keyword;
    if (option->envvar == nullptr || option->val != nullptr || Listed(kEngineKeywords, keyword)) continue;
    if (option->compiled != nullptr && *option->compiled != '\0') {
      pins.keywords.emplace_back(keyword, option->compiled);
    } else if ((keyword == "user" || keyword == "dbname") && !user.empty()) {
      pins.keywords.emplace_back(keyword, user);
    } else if (keyword == "password" && password_given) {
      // The engine passes the configured password itself.
    } else if (set(option->envvar) && (strict || !Listed(kHarmlessKeywords, keyword))) {
      pins.problem = SteeringMessage(option->envvar, keyword, strict);
    }
  }
  PQconninfoFree(options);
  for (const ExtraVariable& extra : kExtraVariables) {
    if (!pins.problem.empty()) break;
    if (extra.only_with_service && !service_named) continue;
    if (set(extra.name) && (strict || extra.reach == Reach::kSteers)) {
      pins.problem = SteeringMessage(extra.name, {}, strict);
    }
  }
  return pins;
}

bool UriSetsSearchPath(std::string_view uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return false;
  }
  std::string text;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "options") == 0 && option->val != nullptr) text = option->val;
  }
  PQconninfoFree(options);
  const std::vector<std::string> words = SplitOptionWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "-c" && i + 1 < words.size() && NamesSearchPath(words[i + 1])) return true;
    if (word.size() > 2 && word.starts_with("-c") && NamesSearchPath(word.substr(2))) return true;
    if (word.size() > 2 && word.starts_with("--") && NamesSearchPath(word.substr(2))) return true;
  }
  return false;
}

std::vector<std::string> ServerUriSecrets(std::string_view uri) {
  std::vector<std::string> secrets;
  for (const auto& [start, length] : UriSecretRanges(uri)) {
    const std::string_view raw = uri.substr(start, length);
    secrets.emplace_back(raw);
    std::string decoded = PercentDecode(raw);
    if (decoded != raw) secrets.push_back(std::move(decoded));
  }
  return secrets;
}

std::string Scrub(std::string message, const Secrets& secrets) {
  for (const platform::Secret& secret_text : secrets) {
    const std::string_view secret = secret_text.view();
    if (secret.empty()) continue;
    for (size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + 3)) {
      message.replace(pos, secret.size(), "***");
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

std::vector<std::string> SplitCommas(const char* list) {
  std::vector<std::string> items;
  if (list == nullptr) return items;
  std::string_view rest(list);
  for (;;) {
    const size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

std::optional<Transport> TransportOf(std::string_view uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return std::nullopt;
  }
  Transport t;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "host") t.host = option->val;
    else if (keyword == "hostaddr") t.hostaddr = option->val;
    else if (keyword == "sslmode") t.sslmode = option->val;
    else if (keyword == "channel_binding") t.channel_binding = option->val;
    else if (keyword == "requirepeer") t.requirepeer = option->val;
    else if (keyword == "sslrootcert") t.sslrootcert = option->val;
  }
  PQconninfoFree(options);
  if (t.host.empty() && t.hostaddr.empty()) t.host = DefaultServerHost();
  return t;
}

std::string TransportProblem(const Transport& t) {
  const std::vector<std::string> hosts = SplitCommas(t.host.c_str());
  const std::vector<std::string> addrs = SplitCommas(t.hostaddr.empty() ? nullptr : t.hostaddr.c_str());
  const size_t n = std::max(hosts.size(), addrs.size());
  for (size_t i = 0; i < n; ++i) {
    // libpq pairs the lists entry by entry (and refuses lists of different
    // lengths, which then fails to open anyway).
    const std::string_view host = i < hosts.size() ? std::string_view(hosts[i]) : std::string_view();
    const std::string_view addr = i < addrs.size() ? std::string_view(addrs[i]) : std::string_view();
    std::string problem = HostProblem(t, host, addr);
    if (!problem.empty()) return problem;
  }
  return {};
}

bool ServerUriHoldsPassword(std::string_view uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    // Not a URI libpq reads; judge by its text alone.
    return !ServerUriSecrets(uri).empty();
  }
  bool holds = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr && *option->val != '\0') {
      holds = true;
    }
  }
  PQconninfoFree(options);
  return holds;
}

std::string MaskServerUri(std::string_view uri, std::string_view mask) {
  std::string masked;
  size_t done = 0;
  for (const auto& [start, length] : UriSecretRanges(uri)) {
    masked.append(uri.substr(done, start - done));
    masked.append(mask);
    done = start + length;
  }
  masked.append(uri.substr(done));
  return masked;
}

std::string ServerTransportProblem(std::string_view uri) {
  const std::optional<Transport> transport = TransportOf(uri);
  return transport ? TransportProblem(*transport) : std::string();
}

}  // namespace quenlor::engines
