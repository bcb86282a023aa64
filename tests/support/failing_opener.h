// Test support: pool openers that inject the faults of a database from
// outside, without changing the process's identity or limits.
//
// FailingOpener wraps another opener (data::OpenerWrapper): it counts the
// opens, can make the next ones fail (as an unreachable or unopenable
// database fails them), and hands out connections whose writes succeed a
// given number of times in all and then fail as the engine fails a write
// to a database this process may not write (a read-only file, a full disk).
// Reads, transactions and the checks of a connection go to the real one.
// Use it with a data::Pool of its own, and data::ScopedPool to run the
// component over that pool. Thread-safe (the counters are atomic); each
// connection belongs to one thread at a time, as any.
#ifndef QUENLOR_TESTS_SUPPORT_FAILING_OPENER_H_
#define QUENLOR_TESTS_SUPPORT_FAILING_OPENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dll/Quenlor/data/pool.h"
#include "platform/engines/engine.h"
#include "quenlor/error.hpp"

namespace quenlor::testing {

// What SQLite says of a write to a file it may not write.
inline constexpr char kReadOnlyMessage[] = "attempt to write a readonly database";

class FailingOpener : public data::OpenerWrapper {
 public:
  // Writes without a limit and opens that succeed, until told otherwise.
  explicit FailingOpener(data::Opener& target = data::EngineOpener()) : OpenerWrapper(target) {}

  // Every connection's writes from now on: `count` more succeed (summed
  // over all connections), then each fails. Negative: no limit.
  void AllowWrites(int count) { writes_left_ = count; }
  // The next `count` opens fail with `error` (a NotSentError for a
  // connection that never reached a server).
  void FailOpens(int count, bool not_sent) {
    opens_to_fail_ = count;
    not_sent_ = not_sent;
  }
  int opens() const { return opens_; }
  int failed_writes() const { return failed_writes_; }

  std::unique_ptr<engines::Connection> Open(const engines::OpenParams& params) override {
    ++opens_;
    if (opens_to_fail_.fetch_sub(1) > 0) {
      if (not_sent_) throw engines::NotSentError(kErrFail, "the database could not be reached");
      throw Error(kErrFail, "unable to open database file");
    }
    opens_to_fail_ = 0;
    return std::make_unique<Connection>(OpenerWrapper::Open(params), *this);
  }

 private:
  class Connection : public engines::Connection {
   public:
    Connection(std::unique_ptr<engines::Connection> real, FailingOpener& owner)
        : real_(std::move(real)), owner_(owner) {}
    int64_t Execute(std::string_view sql, const std::vector<Value>& params) override {
      if (owner_.writes_left_.load() >= 0 && owner_.writes_left_.fetch_sub(1) <= 0) {
        owner_.writes_left_ = 0;
        ++owner_.failed_writes_;
        throw Error(kErrFail, kReadOnlyMessage);
      }
      return real_->Execute(sql, params);
    }
    ResultData Query(std::string_view sql, const std::vector<Value>& params) override {
      return real_->Query(sql, params);
    }
    void QueryRows(std::string_view sql, const std::vector<Value>& params,
                   RowStore& rows) override {
      real_->QueryRows(sql, params, rows);
    }
    bool StillCurrent() const override { return real_->StillCurrent(); }
    void Begin() override { real_->Begin(); }
    void Commit() override { real_->Commit(); }
    void Rollback() override { real_->Rollback(); }
    std::string InsertKeepingIdSql(std::string_view table, std::string_view columns,
                                   size_t count) const override {
      return real_->InsertKeepingIdSql(table, columns, count);
    }
    void ContinueIdsAfter(std::string_view table, std::string_view id_column,
                          int64_t largest) override {
      real_->ContinueIdsAfter(table, id_column, largest);
    }

   private:
    std::unique_ptr<engines::Connection> real_;
    FailingOpener& owner_;
  };

  std::atomic<int> writes_left_{-1};
  std::atomic<int> opens_to_fail_{0};
  std::atomic<bool> not_sent_{false};
  std::atomic<int> opens_{0};
  std::atomic<int> failed_writes_{0};
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_FAILING_OPENER_H_
