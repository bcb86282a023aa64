#include "dll/Quenlor/data/command.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "dll/Quenlor/data/connection_text.h"
#include "dll/Quenlor/data/pool.h"
#include "platform/coding/coding.h"
#include "platform/codepage/codepage.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"

namespace quenlor::data {

namespace {

// What the calling thread parsed and converted last: a program runs its
// statements on the same connection text over and over, and parsing it
// (and converting the same statement text to UTF-8) was a large part of a
// login. The parameters hold the password, in wiped storage; they are kept
// for one machine root, whose BusyTimeout they carry.
struct LastParsed {
  platform::Secret16 text;
  std::string root;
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

// Byte equality (the library's compare of 16-bit texts goes unit by unit).
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// The engine parameters the connection text names, with the busy timeout
// of the machine root in force, valid until the thread parses another text
// or turns to another root.
const engines::OpenParams& ParseConnection(std::u16string_view text) {
  if (text.empty() || !SameText(text, t_last.text.view()) || !platform::MachineRootIs(t_last.root)) {
    t_last.text.clear();
    t_last.run_valid = false;
    t_last.params = ParseJetConnectionText(text);
    // Connections of one database opened for roots with different waits
    // are kept apart by the pool.
    t_last.params.busy_timeout_ms = platform::LoadSettings().busy_timeout_ms;
    t_last.root = platform::MachineRoot();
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
engines::SessionTarget TargetFor(const engines::OpenParams& params, Access access) {
  if (!engines::IsServerDataSource(params.data_source)) return engines::SessionTarget::kAsUri;
  if (access == Access::kWrite) return engines::SessionTarget::kReadWrite;
  switch (platform::LoadSettings().read_from) {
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
  const engines::SessionTarget target = TargetFor(parsed, access);
  if (!t_last.run_valid || t_last.run.target != target || t_last.run.table != table) {
    t_last.run_valid = false;
    t_last.run = parsed.Copy();
    t_last.run.target = target;
    t_last.run.table = table;
    t_last.run_key = PoolKey::Of(t_last.run);
    t_last.run_valid = true;
  }
  const std::string& sql = StatementText(command_text);
  return RunWithRetry(Pool::Instance(), t_last.run, t_last.run_key,
                      [&](engines::Connection& conn) { return run(conn, sql); });
}

}  // namespace

Lease AcquireConnection(std::u16string_view connection_text, const engines::TableShape* table) {
  engines::OpenParams params = ParseConnection(connection_text).Copy();
  params.target = TargetFor(params, Access::kWrite);
  params.table = table;
  return Pool::Instance().Acquire(params);
}

void ForgetParsedConnection() {
  t_last.text = platform::Secret16();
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

}  // namespace quenlor::data
