/*
 * Reads and updates rows of UcAccount for administrators, each call taking the connection text and
 * getting its own access to the database. Lookups share one fixed column list and one row builder,
 * while single-row updates go through one execute helper that returns the changed-row count.
 * Passwords are turned into their stored form before the update statement runs. The bulk migration
 * instead holds one lease throughout: it collects the rows still to hash, hands their texts to
 * ParallelHasher, and writes the finished hashes back batch by batch.
 */
#include "dll/Quenlor/accounts/maintenance.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dll/Quenlor/accounts/password_hash.h"
#include "dll/Quenlor/data/command.h"
#include "platform/engines/engine.h"
#include "quenlor/error.hpp"
#include "quenlor/value.hpp"

namespace quenlor::accounts {

namespace {

// The rows a login for each name reads, counted the same way.
constexpr char16_t kCrowdedNames[] =
    u"SELECT xName, count(*) FROM UcAccount WHERE xIsUsed = 1 AND xName IS NOT NULL GROUP BY xName "
    u"HAVING count(*) > ? ORDER BY count(*) DESC, xName";

}  // namespace

// Accepts the value 1 as an integer, a real or a text, because the column's value keeps its stored
// type. Text must be exactly "1", so "01" or "1.0" is inactive, as are Null and bytes.
bool AccountRow::Active() const {
  switch (is_used.type()) {
    case Value::Type::kInteger: return is_used.integer() == 1;
    case Value::Type::kReal: return is_used.real() == 1.0;
    case Value::Type::kText: return is_used.text() == u"1";
    default: return false;
  }
}

namespace {

// The order must match AccountRow's members, since QueryAccounts fills them by position, 0 to 4.
constexpr char kAccountColumns[] = "SELECT xID, xName, xRight, xRight1, xIsUsed FROM UcAccount";

std::vector<AccountRow> QueryAccounts(std::u16string_view conn, const std::string& sql,
                                      const std::vector<Value>& params) {
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  ResultData result = lease->Query(sql, params);
  std::vector<AccountRow> rows;
  rows.reserve(result.rows.size());
  for (auto& row : result.rows) {
    rows.push_back({std::move(row.at(0)), std::move(row.at(1)), std::move(row.at(2)), std::move(row.at(3)),
                    std::move(row.at(4))});
  }
  return rows;
}

int64_t ExecuteOnLease(std::u16string_view conn, const std::string& sql, const std::vector<Value>& params) {
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  return lease->Execute(sql, params);
}

}  // namespace

std::vector<AccountRow> AllAccounts(std::u16string_view conn) {
  return QueryAccounts(conn, std::string(kAccountColumns) + " ORDER BY xID", {});
}

std::optional<AccountRow> AccountById(std::u16string_view conn, int64_t id) {
  std::vector<AccountRow> rows =
      QueryAccounts(conn, std::string(kAccountColumns) + " WHERE xID = ?", {Value::Integer(id)});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<AccountRow> AccountsNamed(std::u16string_view conn, const std::u16string& name) {
  return QueryAccounts(conn, std::string(kAccountColumns) + " WHERE xName = ? ORDER BY xID",
                       {Value::Text(name)});
}

// The IS NULL test is needed because SQL's <> is not true for Null, so a Null row would otherwise
// never be updated.
int64_t SetAccountActive(std::u16string_view conn, int64_t id, bool active) {
  // A row already in the wanted state is left alone, so the count says
  // whether anything changed.
  return ExecuteOnLease(conn,
                        active ? "UPDATE UcAccount SET xIsUsed = 1 WHERE xID = ? AND (xIsUsed IS NULL OR xIsUsed <> 1)"
                               : "UPDATE UcAccount SET xIsUsed = 0 WHERE xID = ? AND (xIsUsed IS NULL OR xIsUsed <> 0)",
                        {Value::Integer(id)});
}

int64_t ChangeAccount(Users& self, std::u16string_view conn, int64_t id, const AccountChange& change) {
  // The statement is put together from fixed column clauses only; every
  // value is bound.
  std::string assignments;
  // Values stand in the order of their placeholders, with the id last. Setting name and right
  // gives "xName = ?, xRight = ?" and the parameters name, right, id.
  std::vector<Value> params;
  auto assign = [&](const char* column, Value value) {
    assignments += (assignments.empty() ? "" : ", ") + std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (change.name) {
    if (!Representable(*change.name)) throw Error(kErrFail, kNotStorable);
    assign("xName", Value::Text(*change.name));
  }
  // A refusal here throws before any statement runs, so a name accepted above is not written
  // either.
  if (change.password) {
    std::optional<std::u16string> stored = StoredPassword(self, change.password->view());
    if (!stored) throw Error(kErrFail, kNotStorable);
    assign("xStr1", Value::Text(std::move(*stored)));
  }
  if (change.right) assign("xRight", Value::Text(DecimalText(*change.right)));
  // Without a field to set, the statement would have an empty SET list, so nothing is sent.
  if (assignments.empty()) return 0;
  params.push_back(Value::Integer(id));
  return ExecuteOnLease(conn, "UPDATE UcAccount SET " + assignments + " WHERE xID = ?", params);
}

std::vector<CrowdedName> CrowdedNames(std::u16string_view conn) {
  data::Command command;
  SetUpTextCommand(command, conn, kCrowdedNames);
  // Bound to the HAVING limit, which is strict: with 8, a name on 8 active rows is left out and
  // one on 9 is listed.
  command.AppendParameter(Value::Integer(kCrowdedNameRows));
  std::vector<CrowdedName> names;
  for (const auto& row : command.Query().rows) {
    if (row.at(0).type() == Value::Type::kBlob) continue;  // no login names bytes
    names.push_back({row.at(0).ToText(), row.at(1).ToInt32()});
  }
  return names;
}

int64_t MigratePasswords(std::u16string_view conn, const HashProgress& progress, unsigned workers,
                         size_t batch_size) {
  // The hashing (slow by design) happens outside the write transactions, so
  // other writers are held up only for the updates. Each update applies only
  // if the row still holds the value that was hashed.
  struct Pending {
    int64_t id;
    // Tells Null from an empty text, as old_value is empty for both and "xStr1 = ?" never matches
    // Null.
    bool was_null;
    std::u16string old_value;
  };
  data::Lease lease = data::AcquireConnection(conn, &AccountTable());
  ResultData rows = lease->Query("SELECT xID, xStr1 FROM UcAccount ORDER BY xID", {});
  // pending[i] and forms[i] describe the same row, which is how a finished index finds its id. A
  // row must be added to both or to neither.
  std::vector<Pending> pending;
  std::vector<std::u16string> forms;
  for (const auto& row : rows.rows) {
    const Value& id = row[0];
    const Value& stored = row[1];
    if (id.type() != Value::Type::kInteger) continue;
    if (stored.type() == Value::Type::kBlob) continue;  // never a password form
    if (stored.IsNull()) {
      // Null counts as the empty password; its hash keeps it so.
      pending.push_back({id.integer(), true, {}});
      forms.emplace_back();
      continue;
    }
    std::u16string text = stored.ToText();
    // Rows already hashed are skipped, so a repeated run takes up only what is left.
    if (IsPasswordHash(text)) continue;
    // The legacy value is the stored password form itself.
    forms.push_back(text);
    pending.push_back({id.integer(), false, std::move(text)});
  }

  int64_t changed = 0;
  ParallelHasher hasher(workers);
  hasher.HashAll(
      forms, progress,
      [&](const std::vector<size_t>& finished, const std::vector<std::u16string>& hashes) {
        // HashAll calls this on the calling thread, so the lease is not used by the workers.
        engines::Transaction transaction(*lease);
        int64_t in_batch = 0;
        for (size_t i : finished) {
          const Pending& p = pending[i];
          if (p.was_null) {
            in_batch += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 IS NULL",
                                       {Value::Text(hashes[i]), Value::Integer(p.id)});
          } else {
            in_batch += lease->Execute("UPDATE UcAccount SET xStr1 = ? WHERE xID = ? AND xStr1 = ?",
                                       {Value::Text(hashes[i]), Value::Integer(p.id), Value::Text(p.old_value)});
          }
        }
        transaction.Commit();
        // Added only after the commit. If 2 of 500 rows got another password meanwhile, their
        // updates match nothing and the batch adds 498.
        changed += in_batch;
      },
      batch_size);
  return changed;
}

}  // namespace quenlor::accounts
