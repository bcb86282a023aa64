// What a PostgreSQL URI carries: the passwords it may hold by itself, and
// whether the servers it names must prove who they are before one gets the
// password.
#include "platform/engines/postgres_uri.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coding/coding.h"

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

// Where libpq looks for a server's socket when the URI names no host.
constexpr char kDefaultSocketDirectory[] = "/var/run/postgresql";

// Why a unix-socket directory cannot vouch for the server behind it, or
// empty when only root or this user could have made the socket there.
std::string SocketDirectoryProblem(const std::string& directory) {
  struct stat st {};
  // A directory that is not there now could be made by anyone who may write
  // its parent before the connection is made.
  if (::stat(directory.c_str(), &st) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its group or others may write to it";
  return {};
}

// Why the password could reach a server that has not proved who it is, for
// one host of the URI; empty when it cannot.
std::string HostProblem(const Transport& t, std::string_view host, std::string_view hostaddr) {
  const bool tcp = !hostaddr.empty() || (!host.empty() && host.front() != '/' && host.front() != '@');
  if (tcp) {
    const bool verified = t.sslmode == "verify-full" || t.sslmode == "verify-ca";
    if (verified && t.channel_binding == "require") return {};
    const std::string name(hostaddr.empty() ? host : hostaddr);
    return "the server at " + name +
           " would get the password without proving who it is: the URI needs sslmode=verify-full "
           "(with sslrootcert=<CA file>) and channel_binding=require";
  }
  if (!t.requirepeer.empty()) return {};
  const std::string directory(host.empty() ? std::string_view(kDefaultSocketDirectory) : host);
  if (directory.front() == '@') {
    return "the abstract socket " + directory +
           " can be bound by anyone on this machine: the URI needs requirepeer=<server's user>";
  }
  const std::string why = SocketDirectoryProblem(directory);
  if (why.empty()) return {};
  return "the socket directory " + directory + " does not vouch for the server (" + why +
         "): the URI needs requirepeer=<server's user>";
}

}  // namespace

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
  }
  PQconninfoFree(options);
  if (t.host.empty() && t.hostaddr.empty()) t.host = kDefaultSocketDirectory;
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
