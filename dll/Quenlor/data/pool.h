// The process's pool of engine connections, one bucket per database and
// password.
//
// Opening a keyed database costs a key derivation, so a statement takes a
// connection from the pool and gives it back when done. A pooled connection
// is handed out again only while StillCurrent() holds (the same file, by
// device and inode, in the same process), so a deleted or replaced database
// is never used through a stale handle. A connection whose statement failed
// is discarded, not returned.
//
// Each thread keeps the connection it gave back last in a slot of its own
// and takes it again for its next statement on the same database without the
// pool's lock (after the same StillCurrent check); the slot is otherwise part
// of the pool: it counts against kMaxIdleTotal, its connection expires, is
// swept, cleared and dropped before a fork like the others, and goes to the
// bucket when the thread ends or turns to another database.
//
// Bounds: at most kMaxIdlePerKey idle connections per bucket (besides the
// threads' slots) and kMaxIdleTotal in all. A surplus connection for a full bucket is closed when
// it comes back; when the whole pool is full, the connection idle longest (of
// any database) makes room for the one coming back.
// Idle connections older than kMaxIdleAge are closed lazily, at the next
// acquire or release: the pool starts no threads or timers. Before a fork the
// idle connections are closed, so that a child starts from no shared engine
// state; a child never reuses or closes what it inherited from its parent
// (those are abandoned). When the process exits, its idle connections are
// closed, so that the last connection to each database checkpoints the
// write-ahead log: once no program has the file open, the file alone holds
// every acknowledged write. A bucket is found by its PoolKey, a keyed digest
// of everything that makes two connections interchangeable: the pool keeps
// no copy of a database password.
//
// Thread-safe. Opening and closing happen outside the pool's lock.
//
// Opening goes through the pool's Opener: the engines' own (engines::Open)
// for the process's pool, Pool::Instance(); a test makes a pool of its own
// over a wrapper of it (OpenerWrapper, as an environment is wrapped) that
// fails an open or hands out a connection that fails the way a fault would,
// and runs the component over it with a ScopedPool (command.h). Any number
// of pools may live at once: each thread's slot belongs to one pool at a
// time, and leaves it (its connection closed) when the thread turns to
// another. A pool's bookkeeping (a few hundred bytes, no connection) is kept
// after the pool is destroyed, so that no thread's slot and no fork or exit
// handler ever points at freed memory.
//
// Failover (a server URI naming a primary and its standbys):
// - Discard: a pooled server session is handed out only while StillCurrent()
//   holds, so one whose server died or closed it, or that is no longer the
//   primary it was opened on, is closed at hand-out and a new one is opened
//   in its place; a connection whose statement failed is never pooled again.
// - Retry once: RunWithRetry tries an operation a second time, on a new
//   connection, only when the first try failed before its statement reached
//   a server (engines::NotSentError: a connect failure, a session found lost
//   before sending). A failure after the statement went out, such as a write
//   whose outcome is unknown, is never retried: it is raised.
// - Bounds: a connect waits at most the connect timeout (per host of the
//   URI), a statement at most the statement deadline; with the one retry an
//   operation waits at most two connects and one statement.
#ifndef QUENLOR_DLL_DATA_POOL_H_
#define QUENLOR_DLL_DATA_POOL_H_

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

#include "platform/engines/engine.h"

namespace quenlor::data {

inline constexpr size_t kMaxIdlePerKey = 8;
inline constexpr size_t kMaxIdleTotal = 32;
inline constexpr std::chrono::seconds kMaxIdleAge{60};

class Pool;
struct Slot;

// How a pool opens a connection.
class Opener {
 public:
  virtual ~Opener() = default;
  // A new connection for `params`. Raises quenlor::Error on failure, as
  // engines::Open does.
  virtual std::unique_ptr<engines::Connection> Open(const engines::OpenParams& params) = 0;
};

// The engines' opening (engines::Open). Never destroyed; thread-safe.
Opener& EngineOpener();

// Forwards every call to `target` (which must outlive it): a test derives
// from it and overrides what it changes.
class OpenerWrapper : public Opener {
 public:
  explicit OpenerWrapper(Opener& target) : target_(target) {}
  std::unique_ptr<engines::Connection> Open(const engines::OpenParams& params) override {
    return target_.Open(params);
  }
  Opener& target() const { return target_; }

 private:
  Opener& target_;
};

// What makes two connections interchangeable: the data source, the
// password, the busy timeout (a connection waits for locks as it was opened
// to), the session target, the table a connection is confined to and the
// server rules it was opened under. Kept as a BLAKE2b digest keyed with a random key drawn once per
// process, so that an idle connection's entry holds nothing from which the
// password could be read back or guessed at outside this process; compared
// in constant time.
class PoolKey {
 public:
  // The key of `params`.
  static PoolKey Of(const engines::OpenParams& params);
  bool operator==(const PoolKey& other) const;
  bool operator!=(const PoolKey& other) const { return !(*this == other); }

 private:
  static constexpr size_t kBytes = 32;
  unsigned char digest_[kBytes] = {};
};

// A connection on loan from the pool; returned when the lease ends, unless
// Discard() was called or the lease ends while an exception is leaving the
// scope that holds it (a statement that failed may have left the connection
// unusable: it is closed, never pooled again). A caller therefore needs no
// handler of its own to keep a failed connection out of the pool.
class Lease {
 public:
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  engines::Connection& operator*() const { return *connection_; }
  engines::Connection* operator->() const { return connection_.get(); }
  // The connection met an error that may have left it unusable: close it
  // instead of returning it.
  void Discard() { discard_ = true; }

 private:
  friend class Pool;
  Lease(Pool* pool, const PoolKey& key, std::unique_ptr<engines::Connection> connection);

  Pool* pool_;
  PoolKey key_;
  std::unique_ptr<engines::Connection> connection_;
  bool discard_ = false;
  // Exceptions in flight when this lease took its place; more of them at
  // its end mean it is ended by one.
  int exceptions_ = std::uncaught_exceptions();
};

class Pool {
 public:
  // The process-wide pool, over EngineOpener() (never destroyed: its idle
  // connections are closed by an exit handler instead, see above).
  static Pool& Instance();

  // A pool that opens its connections through `opener`, which must outlive
  // it; for tests. REQUIRES: every lease of the pool ends before it does.
  explicit Pool(Opener& opener);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the pool's idle connections, those in threads' slots included.
  ~Pool();

  // A connection for these parameters: a pooled one that is still current,
  // else a new one. Raises quenlor::Error when opening fails.
  Lease Acquire(const engines::OpenParams& params) { return Acquire(params, PoolKey::Of(params)); }
  // The same with the parameters' key made already. REQUIRES: key ==
  // PoolKey::Of(params).
  Lease Acquire(const engines::OpenParams& params, const PoolKey& key);
  // A new connection, never a pooled one. Raises quenlor::Error.
  Lease AcquireNew(const engines::OpenParams& params) { return AcquireNew(params, PoolKey::Of(params)); }
  Lease AcquireNew(const engines::OpenParams& params, const PoolKey& key);

  // Closes every idle connection (this process's). For tests and tools.
  void Clear();
  // Number of idle connections held. For tests.
  size_t TEST_IdleCount();

  struct State;

 private:
  friend class Lease;
  Slot& ThreadSlot();
  void Release(const PoolKey& key, std::unique_ptr<engines::Connection> connection);

  Opener& opener_;
  State* state_;  // kept after the pool, see above
};

// Runs `run(connection)`, one statement, on a connection from `pool` under the
// retry-once rule above; a connection whose run failed is discarded. Returns
// what `run` returns; raises the last failure. REQUIRES: key ==
// PoolKey::Of(params).
template <class Run>
auto RunWithRetry(Pool& pool, const engines::OpenParams& params, const PoolKey& key, Run run) {
  for (int attempt = 1;; ++attempt) {
    try {
      Lease lease = attempt == 1 ? pool.Acquire(params, key) : pool.AcquireNew(params, key);
      return run(*lease);
    } catch (const engines::NotSentError&) {
      if (attempt == 2) throw;
    }
  }
}

}  // namespace quenlor::data

#endif  // QUENLOR_DLL_DATA_POOL_H_
