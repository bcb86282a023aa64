// What a PostgreSQL URI carries: the passwords it may hold by itself, and
// how far the servers it names must prove who they are before one of them
// gets the password.
//
// Pure functions of the URI text (libpq's own parser reads it), except that
// ServerTransportProblem looks at a unix-socket directory on disk; all are
// thread-safe. The first group serves the admin command and the component
// (masking what is shown, refusing a URI that holds a password); the second
// is the engine's own (postgres_engine.cpp, postgres_checks.cpp).
#ifndef QUENLOR_PLATFORM_ENGINES_POSTGRES_URI_H_
#define QUENLOR_PLATFORM_ENGINES_POSTGRES_URI_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret/secret.h"

namespace quenlor::engines {

// True when the URI carries a password of its own (user:password@ or
// ?password=...), which belongs in the settings instead, so that it never
// sits in the registry value or shows in listings.
bool ServerUriHoldsPassword(std::string_view uri);

// The password parts of a URI (raw and percent-decoded), for masking the
// URI wherever it is shown.
std::vector<std::string> ServerUriSecrets(std::string_view uri);
// The URI with each of those password parts replaced by `mask`, for showing
// it; the rest of the text is kept as it is.
std::string MaskServerUri(std::string_view uri, std::string_view mask);

// Why the password could go to whoever answers at a host the URI names, or
// empty when every host must prove itself: a TCP host (a name, an address,
// or any hostaddr) needs sslmode=verify-full or verify-ca with
// sslrootcert=FILE, a file that passes the settings file's trust rule (with
// its directory), and channel_binding=require; a unix socket needs requirepeer=USER, or a socket
// directory owned by root or this user that its group and others cannot
// write (no host at all means libpq's default directory). Multi-host lists
// are checked host by host. Only the URI counts: what the engine passes to
// libpq is exactly what was checked, whatever libpq's environment variables
// say. Empty for a URI that libpq cannot read (opening reports that).
std::string ServerTransportProblem(std::string_view uri);

// ---- for the engine's own files ----------------------------------------------

// The texts no message may repeat: the password and what the URI carries.
using Secrets = std::vector<platform::Secret>;

// A message of libpq or the server, trimmed, with every secret masked.
std::string Scrub(std::string message, const Secrets& secrets);

// The items of a comma-separated libpq list (a null list has none).
std::vector<std::string> SplitCommas(const char* list);

// What the engine hands to libpq about where to connect and how far the
// server must prove itself: taken from the URI alone (never from libpq's
// environment variables, which a caller of a privileged host controls), and
// passed to libpq explicitly, so that what was checked is what is used.
struct Transport {
  std::string host;             // as given, or the default socket directory
  std::string hostaddr;         // as given; may be empty
  std::string sslmode;          // as given; empty means libpq's "prefer"
  std::string channel_binding;  // as given; empty means libpq's "prefer"
  std::string requirepeer;      // as given; may be empty
  std::string sslrootcert;      // as given; may be empty
};


// Nullopt when libpq cannot read the URI (opening then fails with libpq's
// own message).
std::optional<Transport> TransportOf(std::string_view uri);
// ServerTransportProblem for a URI already read.
std::string TransportProblem(const Transport& t);

// libpq fills every connection parameter that the URI leaves out from an
// environment variable (PGHOST, PGOPTIONS, PGSERVICE, ...), from a service
// file, or from its built-in default, and a set-user-ID host inherits its
// caller's environment. What the engine does about each parameter the URI
// leaves out:
//   - pinned: passed explicitly with the value libpq would use without any
//     environment (its built-in default; user and dbname: the effective
//     user's name, or the URI's user), so the variable is never consulted.
//     host, connect_timeout, client_encoding and application_name are
//     always set by the engine itself and are not listed here;
//   - credentials and stricter checks (PGPASSWORD without a configured
//     password, PGPASSFILE, PGSSLCERT, PGSSLKEY, PGSSLCRL, PGSSLCRLDIR,
//     PGREQUIREPEER, PGGSSLIB, PGSSLMAXPROTOCOLVERSION) and the session's
//     presentation (PGDATESTYLE, PGTZ, PGGEQO, PGLOCALEDIR) cannot change
//     where it connects, whom it trusts or what it reads: an ordinary
//     process lets them work, a strict one refuses them;
//   - everything else that libpq cannot be told to ignore (PGSERVICE,
//     PGOPTIONS, PGHOSTADDR, PGSSLROOTCERT, PGSERVICEFILE and PGSYSCONFDIR
//     when the URI names a service, and any parameter a newer libpq adds)
//     is refused in every process.
// Strict: a secure-execution process (set-user-ID, capabilities) or a host
// that named the machine root itself, such as the PAM module.
struct EnvironmentPins {
  std::vector<std::pair<std::string, std::string>> keywords;  // keyword, value
  // Names the variable that would change the connection, or empty.
  std::string problem;
};
// `lookup` reads a variable as libpq does (tests pass their own). Nullopt
// when libpq cannot read the URI.
using EnvironmentLookup = const char* (*)(const char*);
std::optional<EnvironmentPins> PinEnvironment(std::string_view uri, bool password_given, bool strict,
                                              EnvironmentLookup lookup);

// True when the URI's own `options` set search_path (-c search_path=...,
// -csearch_path=..., --search_path=...): the schema the value names. When
// it does not, the engine pins the session's search path to public.
bool UriSetsSearchPath(std::string_view uri);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_URI_H_
