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
// or any hostaddr) needs sslmode=verify-full or verify-ca and
// channel_binding=require; a unix socket needs requirepeer=USER, or a socket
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
};


// Nullopt when libpq cannot read the URI (opening then fails with libpq's
// own message).
std::optional<Transport> TransportOf(std::string_view uri);
// ServerTransportProblem for a URI already read.
std::string TransportProblem(const Transport& t);

}  // namespace quenlor::engines

#endif  // QUENLOR_PLATFORM_ENGINES_POSTGRES_URI_H_
