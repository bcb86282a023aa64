#include "dll/Quenlor/data/command.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/data/connection_text.h"
#include "dll/Quenlor/data/pool.h"
#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"

namespace quenlor::data {

namespace {

// What the calling thread parsed and converted last: a program runs its
// statements on the same connection text over and over, and parsing it
// (and converting the same statement text to UTF-8) was a large part of a
// login. The parameters hold the password, in wiped storage; they are kept
// for the connection settings they were resolved with (a scope's, or those
// of one machine root).
struct LastParsed {
  platform::Secret16 text;
  bool from_scope = false;
  std::string root;  // when not from a scope
  ConnectionSettings settings;
  engines::OpenParams params;
  // The parameters of the last statement run from them, with their pool
  // key; valid while `run_valid`.
  bool run_valid = false;
  engines::OpenParams run;
  PoolKey run_key;
  std::u16string command_text;
  std::string sql;
};
thread_local LastParsed t_last;

// The pool a ScopedPool of this thread names, or null.
thread_local Pool* t_pool = nullptr;

Pool& CurrentPool() { return t_pool != nullptr ? *t_pool : Pool::Instance(); }

// Byte equality (the library's compare of 16-bit texts goes unit by unit).
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// True while what the thread parsed last was resolved with the connection
// settings in force now.
bool SameSettings() {
  if (const ConnectionSettings* scoped = ScopedSettings())
    return t_last.from_scope && t_last.settings == *scoped;
  return !t_last.from_scope && platform::MachineRootIs(t_last.root);
}

// The engine parameters the connection text names, with the connection
// settings in force applied, valid until the thread parses another text or
// turns to other settings; t_last.settings holds those settings.
const engines::OpenParams& ParseConnection(std::u16string_view text) {
  if (text.empty() || !SameText(text, t_last.text.view()) || !SameSettings()) {
    t_last.text.clear();
    t_last.run_valid = false;
    t_last.params = ParseJetConnectionText(text);
    const ConnectionSettings* scoped = ScopedSettings();
    t_last.from_scope = scoped != nullptr;
    t_last.settings = scoped != nullptr ? *scoped : ConnectionSettings::InForce();
    t_last.root = scoped != nullptr ? std::string() : platform::MachineRoot();
    // Connections of one database opened with different waits or server
    // rules are kept apart by the pool.
    t_last.settings.ApplyTo(t_last.params);
    t_last.text = text;
  }
  return t_last.params;
}

const std::string& StatementText(const std::u16string& command_text) {
  if (!SameText(command_text, t_last.command_text)) {
    t_last.sql = platform::Utf16ToUtf8(command_text);
    t_last.command_text = command_text;
  }
  return t_last.sql;
}

}  // namespace

namespace {

enum class Access { kRead, kWrite };

// The server a statement goes to. Writes always go to the primary, whatever
// the URI says; reads go where the ReadFrom setting allows (the primary by
// default, so that a login right after a password change sees the change).
// An embedded database has one file for both.
engines::SessionTarget TargetFor(const engines::OpenParams& params,
                                 platform::Settings::ReadFrom read_from, Access access) {
  if (!engines::IsServerDataSource(params.data_source)) return engines::SessionTarget::kAsUri;
  if (access == Access::kWrite) return engines::SessionTarget::kReadWrite;
  switch (read_from) {
    case platform::Settings::ReadFrom::kStandby: return engines::SessionTarget::kPreferStandby;
    case platform::Settings::ReadFrom::kAny: return engines::SessionTarget::kAny;
    case platform::Settings::ReadFrom::kPrimary: break;
  }
  return engines::SessionTarget::kReadWrite;
}

// Runs `run` on a pooled connection for the command's connection text, with
// the statement in UTF-8, under the pool's failover rules (RunWithRetry).
template <class Run>
auto RunStatement(std::u16string_view connection_text, const engines::TableShape* table,
                  CommandTypeEnum command_type, const std::u16string& command_text, Access access, Run run) {
  if (command_type != adCmdText) throw Error(kErrFail, "the command type must be text");
  const engines::OpenParams& parsed = ParseConnection(connection_text);
  const engines::SessionTarget target = TargetFor(parsed, t_last.settings.read_from, access);
  if (!t_last.run_valid || t_last.run.target != target || t_last.run.table != table) {
    t_last.run_valid = false;
    t_last.run = parsed.Copy();
    t_last.run.target = target;
    t_last.run.table = table;
    t_last.run_key = PoolKey::Of(t_last.run);
    t_last.run_valid = true;
  }
  const std::string& sql = StatementText(command_text);
  return RunWithRetry(CurrentPool(), t_last.run, t_last.run_key,
                      [&](engines::Connection& conn) { return run(conn, sql); });
}

}  // namespace

Lease AcquireConnection(std::u16string_view connection_text, const engines::TableShape* table) {
  engines::OpenParams params = ParseConnection(connection_text).Copy();
  params.target = TargetFor(params, t_last.settings.read_from, Access::kWrite);
  params.table = table;
  return CurrentPool().Acquire(params);
}

void ForgetParsedConnection() {
  t_last.text = platform::Secret16();
  t_last.from_scope = false;
  t_last.root.clear();
  t_last.params = engines::OpenParams();
  t_last.run_valid = false;
  t_last.run = engines::OpenParams();
}

void Command::Execute(int32_t /*options*/) {
  RunStatement(connection_text_.view(), table_, command_type_, command_text_, Access::kWrite,
               [&](engines::Connection& conn, const std::string& sql) {
                 (void)conn.Execute(sql, parameters_);
               });
}

void Command::QueryInto(RowStore& rows) {
  RunStatement(connection_text_.view(), table_, command_type_, command_text_, Access::kRead,
               [&](engines::Connection& conn, const std::string& sql) {
                 rows.Clear();  // a retried attempt starts afresh
                 conn.QueryRows(sql, parameters_, rows);
               });
}

ResultData Command::Query() {
  return RunStatement(connection_text_.view(), table_, command_type_, command_text_, Access::kRead,
                      [&](engines::Connection& conn, const std::string& sql) {
                        return conn.Query(sql, parameters_);
                      });
}

ScopedPool::ScopedPool(Pool& pool) : previous_(t_pool) { t_pool = &pool; }

ScopedPool::~ScopedPool() { t_pool = previous_; }

}  // namespace quenlor::data
