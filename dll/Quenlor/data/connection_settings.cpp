/*
 * Turns loaded settings into a plain value, copies that value into a connection's open parameters,
 * and keeps a per-thread pointer to the value a scope has put in force. Each scope saves the
 * pointer it replaces and restores it on destruction, so scopes must end innermost first. InForce
 * goes to the machine root's settings and does not look at the scope.
 */
#include "dll/Quenlor/data/connection_settings.h"

namespace quenlor::data {

static_assert(engines::kDefaultBusyTimeoutMs == platform::kDefaultBusyTimeoutMs,
              "a connection opened without settings waits as long as the settings' default");

namespace {

thread_local const ConnectionSettings* t_scoped = nullptr;

}  // namespace

ConnectionSettings ConnectionSettings::From(const platform::Settings& settings,
                                            bool host_named_root) {
  ConnectionSettings out;
  out.busy_timeout_ms = settings.busy_timeout_ms;
  out.read_from = settings.read_from;
  out.allow_unverified_server = settings.allow_unverified_server;
  out.refuse_environment = host_named_root;
  return out;
}

ConnectionSettings ConnectionSettings::InForce() {
  return From(platform::LoadSettings(), platform::MachineRootNamedByHost());
}

// read_from is left out because it picks the session target per statement, not how a connection is
// opened.
void ConnectionSettings::ApplyTo(engines::OpenParams& params) const {
  params.busy_timeout_ms = busy_timeout_ms;
  params.allow_unverified_server = allow_unverified_server;
  params.refuse_environment = refuse_environment;
}

const ConnectionSettings* ScopedSettings() { return t_scoped; }

ScopedConnectionSettings::ScopedConnectionSettings(const ConnectionSettings& settings)
    : previous_(t_scoped) {
  t_scoped = &settings;
}

ScopedConnectionSettings::~ScopedConnectionSettings() { t_scoped = previous_; }

}  // namespace quenlor::data
