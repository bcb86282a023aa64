// What the machine's settings decide for the connections of an operation.
//
// The engines read no settings (platform/engines/engine.h): the busy timeout,
// where a server deployment reads (ReadFrom) and the server rules
// (AllowUnverifiedServer, and whether the host named the machine root, so
// that libpq's environment may steer nothing) are resolved here, from one
// load of the settings, into a plain value, and applied to the parameters a
// connection is opened with.
//
// A statement follows the ConnectionSettings that a ScopedConnectionSettings
// of its thread names (a Users object names those it resolved when it was
// made, for each of its operations), else those of the machine root in
// force, loaded when the thread parses a connection text (the admin tools).
//
// Plain values; a ScopedConnectionSettings speaks for the thread that made
// it alone and must end on that thread, inner scopes first.
#ifndef QUENLOR_DLL_DATA_CONNECTION_SETTINGS_H_
#define QUENLOR_DLL_DATA_CONNECTION_SETTINGS_H_

#include "platform/engines/engine.h"
#include "platform/settings/settings.h"

namespace quenlor::data {

struct ConnectionSettings {
  int busy_timeout_ms = engines::kDefaultBusyTimeoutMs;
  platform::Settings::ReadFrom read_from = platform::Settings::ReadFrom::kPrimary;
  bool allow_unverified_server = false;
  bool refuse_environment = false;

  // From settings loaded already; `host_named_root`: the host named the
  // machine root they were loaded for (platform::MachineRootNamedByHost).
  static ConnectionSettings From(const platform::Settings& settings, bool host_named_root);
  // From the settings of the machine root in force on the calling thread.
  static ConnectionSettings InForce();

  // Sets the busy timeout and the server rules of `params`.
  void ApplyTo(engines::OpenParams& params) const;

  bool operator==(const ConnectionSettings&) const = default;
};

// The settings the calling thread's statements follow now: those of its
// innermost ScopedConnectionSettings, or null when none is in force.
const ConnectionSettings* ScopedSettings();

// Makes `settings` (which must outlive the scope) what the calling thread's
// statements follow while it lives, in place of the settings of the machine
// root in force.
class ScopedConnectionSettings {
 public:
  explicit ScopedConnectionSettings(const ConnectionSettings& settings);
  ScopedConnectionSettings(const ScopedConnectionSettings&) = delete;
  ScopedConnectionSettings& operator=(const ScopedConnectionSettings&) = delete;
  ~ScopedConnectionSettings();

 private:
  const ConnectionSettings* previous_;
};

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_CONNECTION_SETTINGS_H_
