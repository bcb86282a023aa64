#include "dll/Quenlor/data/pool.h"

#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::data {

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
  std::unique_ptr<engines::Connection> connection;
  Clock::time_point since;
};

struct Bucket {
  std::string key;  // see KeyOf
  std::vector<Idle> idle;
};

// The data source (which holds no NUL), NUL, the session target, NUL, the
// number of names of the table the connection is confined to, NUL, each of
// those names (table and columns, none holding a NUL) followed by NUL, then
// the password. A confined connection is never handed out for unconfined
// work, nor the other way round.
std::string KeyOf(const engines::OpenParams& params) {
  std::vector<const std::string*> names;
  if (params.table != nullptr) {
    names.push_back(&params.table->name);
    for (const std::string& column : params.table->columns) names.push_back(&column);
  }
  // Sized once, so that no reallocation leaves a copy of the password behind.
  size_t size = params.data_source.size() + 24 + params.password.size();
  for (const std::string* name : names) size += name->size() + 1;
  std::string key;
  key.reserve(size);
  key += params.data_source;
  key.push_back('\0');
  // Sessions for writes and for standby reads of one URI are kept apart.
  key.push_back(static_cast<char>('0' + static_cast<int>(params.target)));
  key.push_back('\0');
  key += std::to_string(names.size());
  key.push_back('\0');
  for (const std::string* name : names) {
    key += *name;
    key.push_back('\0');
  }
  key += params.password;
  return key;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// Lets a connection of another process go without closing it: its handle
// belongs to the parent.
void Abandon(std::unique_ptr<engines::Connection>& connection) { (void)connection.release(); }

}  // namespace

struct Pool::State {
  std::mutex mutex;
  pid_t pid = engines::CurrentProcessId();
  std::vector<Bucket> buckets;
  size_t total = 0;
  Clock::time_point next_sweep{};

  // REQUIRES: mutex held. After a fork every inherited connection is the
  // parent's.
  void ForgetInheritedLocked() {
    const pid_t now = engines::CurrentProcessId();
    if (now == pid) return;
    for (Bucket& bucket : buckets) {
      for (Idle& idle : bucket.idle) Abandon(idle.connection);
      Wipe(bucket.key);
    }
    buckets.clear();
    total = 0;
    pid = now;
  }

  // REQUIRES: mutex held. Moves connections idle for too long into `out`
  // and drops empty buckets.
  void TakeExpiredLocked(Clock::time_point now, std::vector<std::unique_ptr<engines::Connection>>& out) {
    // Sweeping visits every idle connection; once a second is often enough
    // for a limit of a minute, and keeps the lock short on busy paths.
    if (now < next_sweep) return;
    next_sweep = now + std::chrono::seconds(1);
    for (auto it = buckets.begin(); it != buckets.end();) {
      auto& idle = it->idle;
      for (auto i = idle.begin(); i != idle.end();) {
        if (now - i->since > kMaxIdleAge) {
          out.push_back(std::move(i->connection));
          i = idle.erase(i);
          --total;
        } else {
          ++i;
        }
      }
      if (idle.empty()) {
        Wipe(it->key);
        it = buckets.erase(it);
      } else {
        ++it;
      }
    }
  }

  // REQUIRES: mutex held.
  void TakeAllLocked(std::vector<std::unique_ptr<engines::Connection>>& out) {
    for (Bucket& bucket : buckets) {
      for (Idle& idle : bucket.idle) out.push_back(std::move(idle.connection));
      Wipe(bucket.key);
    }
    buckets.clear();
    total = 0;
  }

  // REQUIRES: mutex held. Moves the connection that has been idle longest,
  // in any bucket, into `out`, so that a new database gets a place even when
  // databases used earlier (perhaps deleted since) fill the pool.
  void EvictOldestLocked(std::vector<std::unique_ptr<engines::Connection>>& out) {
    auto oldest = buckets.end();
    for (auto it = buckets.begin(); it != buckets.end(); ++it) {
      // Each bucket's front is its longest idle: releases push at the back
      // and acquires pop from the back.
      if (!it->idle.empty() && (oldest == buckets.end() || it->idle.front().since < oldest->idle.front().since)) {
        oldest = it;
      }
    }
    if (oldest == buckets.end()) return;
    out.push_back(std::move(oldest->idle.front().connection));
    oldest->idle.erase(oldest->idle.begin());
    --total;
    if (oldest->idle.empty()) {
      Wipe(oldest->key);
      buckets.erase(oldest);
    }
  }

  Bucket* FindLocked(const std::string& key) {
    for (Bucket& bucket : buckets) {
      if (bucket.key == key) return &bucket;
    }
    return nullptr;
  }
};

namespace {

Pool::State* g_state_for_fork = nullptr;

// Before a fork: close the idle connections, so that the child inherits no
// engine state for them (an engine shares lock bookkeeping per file inside a
// process, which a child cannot rely on), and hold the lock across the fork
// so that the child's copy of it is not held by a thread it does not have.
void BeforeFork() {
  Pool::State* state = g_state_for_fork;
  state->mutex.lock();
  if (engines::CurrentProcessId() != state->pid) return;
  std::vector<std::unique_ptr<engines::Connection>> closing;
  state->TakeAllLocked(closing);
  closing.clear();
}

void AfterForkParent() { g_state_for_fork->mutex.unlock(); }

void AfterForkChild() {
  Pool::State* state = g_state_for_fork;
  state->ForgetInheritedLocked();
  state->mutex.unlock();
}

}  // namespace

Pool::Pool() : state_(new State) {
  g_state_for_fork = state_;
  (void)pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
}

Pool& Pool::Instance() {
  static Pool* pool = new Pool;
  return *pool;
}

Lease Pool::Acquire(const engines::OpenParams& params) {
  std::string key = KeyOf(params);
  struct KeyWiper {
    std::string& k;
    ~KeyWiper() { Wipe(k); }
  } key_wiper{key};

  std::vector<std::unique_ptr<engines::Connection>> closing;
  for (;;) {
    std::unique_ptr<engines::Connection> candidate;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->ForgetInheritedLocked();
      state_->TakeExpiredLocked(Clock::now(), closing);
      if (Bucket* bucket = state_->FindLocked(key); bucket != nullptr && !bucket->idle.empty()) {
        candidate = std::move(bucket->idle.back().connection);
        bucket->idle.pop_back();
        --state_->total;
      }
    }
    if (!candidate) break;
    if (candidate->StillCurrent()) {
      closing.clear();
      return Lease(this, params, std::move(candidate));
    }
    closing.push_back(std::move(candidate));
  }
  closing.clear();
  return Lease(this, params, engines::Open(params));
}

Lease Pool::AcquireNew(const engines::OpenParams& params) { return Lease(this, params, engines::Open(params)); }

void Pool::Release(const engines::OpenParams& params, std::unique_ptr<engines::Connection> connection) {
  // Whether the file is still the same one is checked when the connection is
  // next handed out, which is the moment that matters; checking here as well
  // would cost a second stat on every statement.
  std::vector<std::unique_ptr<engines::Connection>> closing;
  std::string key = KeyOf(params);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ForgetInheritedLocked();
    const auto now = Clock::now();
    state_->TakeExpiredLocked(now, closing);
    Bucket* bucket = state_->FindLocked(key);
    if (bucket != nullptr && bucket->idle.size() >= kMaxIdlePerKey) {
      closing.push_back(std::move(connection));  // a surplus for this database
    } else {
      if (state_->total >= kMaxIdleTotal) {
        state_->EvictOldestLocked(closing);
        bucket = state_->FindLocked(key);  // the eviction may have moved buckets
      }
      if (bucket == nullptr) {
        state_->buckets.push_back(Bucket{std::move(key), {}});
        bucket = &state_->buckets.back();
      }
      bucket->idle.push_back(Idle{std::move(connection), now});
      ++state_->total;
    }
  }
  Wipe(key);
  closing.clear();
}

void Pool::Clear() {
  std::vector<std::unique_ptr<engines::Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ForgetInheritedLocked();
    state_->TakeAllLocked(closing);
  }
  closing.clear();
}

size_t Pool::TEST_IdleCount() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ForgetInheritedLocked();
  return state_->total;
}

// ---- Lease ------------------------------------------------------------------

Lease::Lease(Pool* pool, engines::OpenParams params, std::unique_ptr<engines::Connection> connection)
    : pool_(pool), params_(std::move(params)), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      params_(std::move(other.params_)),
      connection_(std::move(other.connection_)),
      discard_(other.discard_) {}

Lease::~Lease() {
  if (connection_ && pool_ != nullptr && !discard_) {
    try {
      pool_->Release(params_, std::move(connection_));
    } catch (...) {
      // Could not pool it (out of memory): it is closed instead.
    }
  }
  connection_.reset();
  Wipe(params_.password);
}

}  // namespace quenlor::data
