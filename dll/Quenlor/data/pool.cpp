#include "dll/Quenlor/data/pool.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace quenlor::data {

using platform::process::CurrentProcessId;
using platform::process::ProcessId;
using platform::process::RegisterForkHandlers;

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
  std::unique_ptr<engines::Connection> connection;
  Clock::time_point since;
};

struct Bucket {
  PoolKey key;
  std::vector<Idle> idle;
};

// The process's key for the digests of PoolKey, drawn once.
struct DigestKey {
  unsigned char bytes[crypto_generichash_KEYBYTES];
  bool drawn = false;
  DigestKey() {
    if (sodium_init() < 0) return;
    randombytes_buf(bytes, sizeof bytes);
    drawn = true;
  }
};

const DigestKey& TheDigestKey() {
  static const DigestKey* key = new DigestKey;  // never destroyed: used until exit
  // Without a random key no connection may be pooled (nor opened).
  if (!key->drawn) throw Error(kErrFail, "the cryptographic library did not start");
  return *key;
}

// One field of a key's input, preceded by its length, so that no two sets
// of fields give the same input. Numbers go in in this process's byte
// order: a digest is never compared outside the process that made it.
void HashField(crypto_generichash_state& state, std::string_view field) {
  const uint64_t length = field.size();
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()), field.size());
}

// Lets a connection of another process go without closing it: its handle
// belongs to the parent.
void Abandon(std::unique_ptr<engines::Connection>& connection) { (void)connection.release(); }

}  // namespace

PoolKey PoolKey::Of(const engines::OpenParams& params) {
  crypto_generichash_state state;
  const DigestKey& key = TheDigestKey();
  crypto_generichash_init(&state, key.bytes, sizeof key.bytes, kBytes);
  HashField(state, params.data_source);
  // Sessions for writes and for standby reads of one URI are kept apart.
  // A confined connection is never handed out for unconfined work, nor the
  // other way round: the number of names of its table comes first.
  // Nor is a session opened under laxer server rules handed to an
  // operation whose settings forbid them.
  const int32_t numbers[5] = {
      static_cast<int32_t>(params.target), params.busy_timeout_ms,
      params.table != nullptr ? static_cast<int32_t>(params.table->columns.size() + 1) : 0,
      params.allow_unverified_server ? 1 : 0, params.refuse_environment ? 1 : 0};
  HashField(state, std::string_view(reinterpret_cast<const char*>(numbers), sizeof numbers));
  if (params.table != nullptr) {
    HashField(state, params.table->name);
    for (const std::string& column : params.table->columns) HashField(state, column);
  }
  HashField(state, params.password.view());
  PoolKey out;
  crypto_generichash_final(&state, out.digest_, kBytes);
  sodium_memzero(&state, sizeof state);
  return out;
}

// In constant time, a word at a time: every word is looked at whatever the
// earlier ones held (checked on every statement, where a byte-wise compare
// cost more than the rest of the hand-out).
bool PoolKey::operator==(const PoolKey& other) const {
  static_assert(kBytes % sizeof(uint64_t) == 0);
  uint64_t difference = 0;
  for (size_t i = 0; i < kBytes; i += sizeof(uint64_t)) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, digest_ + i, sizeof a);
    std::memcpy(&b, other.digest_ + i, sizeof b);
    difference |= a ^ b;
  }
  return difference == 0;
}

// What a thread's slot holds: the connection it gave back last, with the
// key it belongs to.
struct SlotEntry {
  PoolKey key;
  Idle idle;
};

// A thread's own place for the connection it used last, so that the next
// statement on the same database takes it without the pool's lock. Only the
// owning thread puts a new entry into it; anyone holding the pool's lock may
// take from it (a sweep, Clear, a fork) and a sweep may put back what it
// took, always by exchanging the pointer, so that whoever gets the entry
// owns it.
struct Slot {
  std::atomic<SlotEntry*> entry{nullptr};
  // An empty entry kept by the owning thread for its next release, so that
  // the fast path allocates nothing.
  std::unique_ptr<SlotEntry> spare;
  Pool::State* registered_with = nullptr;
  ProcessId registered_pid = 0;
  ~Slot();
};

struct Pool::State {
  std::mutex mutex;
  ProcessId pid = CurrentProcessId();
  std::vector<Bucket> buckets;
  // Idle connections in buckets and slots together. A connection becomes
  // idle only after reserving its place here below kMaxIdleTotal.
  std::atomic<size_t> total{0};
  // Slots of live threads (REQUIRES: mutex held for any use).
  std::vector<Slot*> slots;
  std::atomic<Clock::rep> next_sweep{0};
  // Set once the process has begun to exit (or the pool was destroyed) and
  // the idle connections were closed: a connection given back after that is
  // closed, not kept.
  std::atomic<bool> closed_at_exit{false};

  bool Reserve() {
    if (total.fetch_add(1, std::memory_order_relaxed) < kMaxIdleTotal) return true;
    total.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  bool SweepDue(Clock::time_point now) const {
    return now.time_since_epoch().count() >= next_sweep.load(std::memory_order_relaxed);
  }

  // REQUIRES: mutex held. Puts an idle connection that holds a reservation
  // into its bucket, or closes it (into `out`) when the bucket is full.
  void PutLocked(const PoolKey& key, Idle idle, std::vector<std::unique_ptr<engines::Connection>>& out) {
    Bucket* bucket = FindLocked(key);
    if (bucket != nullptr && bucket->idle.size() >= kMaxIdlePerKey) {
      out.push_back(std::move(idle.connection));  // a surplus for this database
      total.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    if (bucket == nullptr) {
      buckets.push_back(Bucket{key, {}});
      bucket = &buckets.back();
    }
    // Buckets stay ordered by idle time: a slot's entry may be older than
    // what its bucket holds.
    auto at = bucket->idle.end();
    while (at != bucket->idle.begin() && std::prev(at)->since > idle.since) --at;
    bucket->idle.insert(at, std::move(idle));
  }

  // REQUIRES: mutex held. Takes every slot's entry (by exchange), keeping
  // those `keep` accepts: they go back to their slot, or into their bucket
  // when the owner has put another there meanwhile.
  template <typename Keep>
  void TakeFromSlotsLocked(Keep keep, std::vector<std::unique_ptr<engines::Connection>>& out) {
    for (Slot* slot : slots) {
      std::unique_ptr<SlotEntry> entry(slot->entry.exchange(nullptr, std::memory_order_acq_rel));
      if (!entry) continue;
      if (keep(entry->idle)) {
        SlotEntry* expected = nullptr;
        if (slot->entry.compare_exchange_strong(expected, entry.get(), std::memory_order_acq_rel)) {
          (void)entry.release();
          continue;
        }
        PutLocked(entry->key, std::move(entry->idle), out);
        continue;
      }
      out.push_back(std::move(entry->idle.connection));
      total.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // REQUIRES: mutex held. After a fork every inherited connection is the
  // parent's.
  void ForgetInheritedLocked() {
    const ProcessId now = CurrentProcessId();
    if (now == pid) return;
    for (Bucket& bucket : buckets) {
      for (Idle& idle : bucket.idle) Abandon(idle.connection);
    }
    buckets.clear();
    // The other threads' slots are gone with their threads; the calling
    // thread's slot registers again on its next use.
    slots.clear();
    total = 0;
    pid = now;
  }

  // REQUIRES: mutex held. Moves connections idle for too long into `out`
  // and drops empty buckets.
  void TakeExpiredLocked(Clock::time_point now, std::vector<std::unique_ptr<engines::Connection>>& out) {
    // Sweeping visits every idle connection; once a second is often enough
    // for a limit of a minute, and keeps the lock short on busy paths.
    if (!SweepDue(now)) return;
    next_sweep.store((now + std::chrono::seconds(1)).time_since_epoch().count(), std::memory_order_relaxed);
    TakeFromSlotsLocked([&](const Idle& idle) { return now - idle.since <= kMaxIdleAge; }, out);
    for (auto it = buckets.begin(); it != buckets.end();) {
      auto& idle = it->idle;
      for (auto i = idle.begin(); i != idle.end();) {
        if (now - i->since > kMaxIdleAge) {
          out.push_back(std::move(i->connection));
          i = idle.erase(i);
          total.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++i;
        }
      }
      if (idle.empty()) {
        it = buckets.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Closes every idle connection of this process (outside the lock) and
  // keeps none given back afterwards: at exit, or when the pool goes.
  void CloseForGood() {
    std::vector<std::unique_ptr<engines::Connection>> closing;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ForgetInheritedLocked();
      closed_at_exit.store(true, std::memory_order_release);
      TakeAllLocked(closing);
    }
    closing.clear();
  }

  // REQUIRES: mutex held.
  void TakeAllLocked(std::vector<std::unique_ptr<engines::Connection>>& out) {
    TakeFromSlotsLocked([](const Idle&) { return false; }, out);
    size_t taken = 0;
    for (Bucket& bucket : buckets) {
      for (Idle& idle : bucket.idle) out.push_back(std::move(idle.connection));
      taken += bucket.idle.size();
    }
    buckets.clear();
    total.fetch_sub(taken, std::memory_order_relaxed);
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
    total.fetch_sub(1, std::memory_order_relaxed);
    if (oldest->idle.empty()) buckets.erase(oldest);
  }

  Bucket* FindLocked(const PoolKey& key) {
    for (Bucket& bucket : buckets) {
      if (bucket.key == key) return &bucket;
    }
    return nullptr;
  }
};

namespace {

// The bookkeeping of every pool the process made, for the fork and exit
// handlers; never freed (see pool.h).
struct AllStates {
  std::mutex mutex;
  std::vector<Pool::State*> states;
};

AllStates& States() {
  static auto* all = new AllStates;  // never destroyed: used at exit
  return *all;
}

// Before a fork: close the idle connections of every pool, so that the
// child inherits no engine state for them (an engine shares lock
// bookkeeping per file inside a process, which a child cannot rely on), and
// hold the locks across the fork so that the child's copies of them are not
// held by a thread it does not have.
void BeforeFork() {
  AllStates& all = States();
  all.mutex.lock();
  for (Pool::State* state : all.states) {
    state->mutex.lock();
    if (CurrentProcessId() != state->pid) continue;
    std::vector<std::unique_ptr<engines::Connection>> closing;
    state->TakeAllLocked(closing);
    closing.clear();
  }
}

void AfterForkParent() {
  AllStates& all = States();
  for (Pool::State* state : all.states) state->mutex.unlock();
  all.mutex.unlock();
}

// At exit: close every idle connection of this process, so that each
// database's last connection closes and the engine checkpoints its
// write-ahead log into the file; the file alone then holds every write this
// process made (a copy of it taken afterwards misses nothing). Connections
// still on loan to other threads are left to their holders.
void CloseAtExit() {
  AllStates& all = States();
  std::lock_guard<std::mutex> all_lock(all.mutex);
  for (Pool::State* state : all.states) state->CloseForGood();
}

// Registered when the first connection comes back to the pool, after the
// engines' own process-wide state was made by the first open: exit handlers
// run in the reverse order of registration, so that state is still there
// while the connections close.
void CloseAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)std::atexit(CloseAtExit); });
}

void AfterForkChild() {
  AllStates& all = States();
  for (Pool::State* state : all.states) {
    state->ForgetInheritedLocked();
    state->mutex.unlock();
  }
  all.mutex.unlock();
}

class EnginesOpener : public Opener {
 public:
  std::unique_ptr<engines::Connection> Open(const engines::OpenParams& params) override {
    return engines::Open(params);
  }
};

}  // namespace

Opener& EngineOpener() {
  static auto* opener = new EnginesOpener;  // never destroyed: used at exit
  return *opener;
}

Pool::Pool(Opener& opener) : opener_(opener), state_(new State) {
  static std::once_flag handlers;
  std::call_once(handlers,
                 [] { (void)RegisterForkHandlers(BeforeFork, AfterForkParent, AfterForkChild); });
  AllStates& all = States();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.states.push_back(state_);
}

Pool::~Pool() { state_->CloseForGood(); }

Pool& Pool::Instance() {
  static Pool* pool = new Pool(EngineOpener());
  return *pool;
}

namespace {

thread_local Slot t_slot;

}  // namespace

Slot::~Slot() {
  // The thread ends: its last connection goes to the pool like any other
  // idle one (the pool outlives every thread).
  Pool::State* state = registered_with;
  if (state == nullptr) return;
  std::vector<std::unique_ptr<engines::Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    const bool here = registered_pid == state->pid && CurrentProcessId() == state->pid;
    std::unique_ptr<SlotEntry> left(entry.exchange(nullptr, std::memory_order_acq_rel));
    if (here) {
      state->slots.erase(std::remove(state->slots.begin(), state->slots.end(), this), state->slots.end());
      if (left) state->PutLocked(left->key, std::move(left->idle), closing);
    } else if (left) {
      Abandon(left->idle.connection);
    }
  }
  closing.clear();
}

namespace {

// The thread turns from the pool its slot belongs to (of this process) to
// another: the slot leaves that pool, and the connection it kept there is
// closed.
void LeavePool(Slot& slot) {
  Pool::State* state = slot.registered_with;
  std::unique_ptr<SlotEntry> left;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->slots.erase(std::remove(state->slots.begin(), state->slots.end(), &slot),
                       state->slots.end());
    left.reset(slot.entry.exchange(nullptr, std::memory_order_acq_rel));
    if (left) state->total.fetch_sub(1, std::memory_order_relaxed);
  }
  slot.registered_with = nullptr;
}

}  // namespace

// The calling thread's slot, registered with this pool of this process.
Slot& Pool::ThreadSlot() {
  Slot& slot = t_slot;
  const ProcessId now = CurrentProcessId();
  if (slot.registered_with != state_ || slot.registered_pid != now) {
    if (slot.registered_with != nullptr && slot.registered_with != state_ &&
        slot.registered_pid == now) {
      LeavePool(slot);
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ForgetInheritedLocked();
    if (SlotEntry* inherited = slot.entry.exchange(nullptr, std::memory_order_acq_rel)) {
      Abandon(inherited->idle.connection);  // the parent's
      delete inherited;
    }
    state_->slots.push_back(&slot);
    slot.registered_with = state_;
    slot.registered_pid = now;
  }
  return slot;
}

Lease Pool::Acquire(const engines::OpenParams& params, const PoolKey& key) {
  Slot& slot = ThreadSlot();
  std::vector<std::unique_ptr<engines::Connection>> closing;
  const auto now = Clock::now();
  // The fast path: the connection this thread gave back last, taken without
  // the pool's lock, checked as any other before it is handed out. A sweep
  // that is due goes the locked way.
  std::unique_ptr<SlotEntry> held;
  if (!state_->SweepDue(now)) {
    held.reset(slot.entry.exchange(nullptr, std::memory_order_acq_rel));
    if (held && held->key == key) {
      std::unique_ptr<engines::Connection> candidate = std::move(held->idle.connection);
      state_->total.fetch_sub(1, std::memory_order_relaxed);
      slot.spare = std::move(held);
      if (candidate->StillCurrent()) return Lease(this, key, std::move(candidate));
      closing.push_back(std::move(candidate));
    }
  }

  for (;;) {
    std::unique_ptr<engines::Connection> candidate;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->ForgetInheritedLocked();
      state_->TakeExpiredLocked(Clock::now(), closing);
      // This thread's slot should hold what it uses now: an entry for
      // another database moves to its bucket (one for this database is taken
      // from the slot first).
      std::unique_ptr<SlotEntry> entry = std::move(held);
      if (!entry) entry.reset(slot.entry.exchange(nullptr, std::memory_order_acq_rel));
      if (entry) {
        if (entry->key == key) {
          candidate = std::move(entry->idle.connection);
          state_->total.fetch_sub(1, std::memory_order_relaxed);
        } else {
          state_->PutLocked(entry->key, std::move(entry->idle), closing);
        }
      }
      if (!candidate) {
        if (Bucket* bucket = state_->FindLocked(key); bucket != nullptr && !bucket->idle.empty()) {
          candidate = std::move(bucket->idle.back().connection);
          bucket->idle.pop_back();
          state_->total.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    }
    if (!candidate) break;
    if (candidate->StillCurrent()) {
      closing.clear();
      return Lease(this, key, std::move(candidate));
    }
    closing.push_back(std::move(candidate));
  }
  closing.clear();
  return Lease(this, key, opener_.Open(params));
}

Lease Pool::AcquireNew(const engines::OpenParams& params, const PoolKey& key) {
  return Lease(this, key, opener_.Open(params));
}

void Pool::Release(const PoolKey& key, std::unique_ptr<engines::Connection> connection) {
  // Whether the file is still the same one is checked when the connection is
  // next handed out, which is the moment that matters; checking here as well
  // would cost a second check on every statement.
  if (state_->closed_at_exit.load(std::memory_order_acquire)) return;  // closed here, at exit
  CloseAtExitOnce();
  Slot& slot = ThreadSlot();
  const auto now = Clock::now();
  // The fast path: into this thread's empty slot, without the lock, when
  // the pool has room.
  if (!state_->SweepDue(now) && slot.entry.load(std::memory_order_acquire) == nullptr && state_->Reserve()) {
    std::unique_ptr<SlotEntry> entry = slot.spare ? std::move(slot.spare) : std::make_unique<SlotEntry>();
    entry->key = key;
    entry->idle = Idle{std::move(connection), now};
    SlotEntry* expected = nullptr;
    if (slot.entry.compare_exchange_strong(expected, entry.get(), std::memory_order_acq_rel)) {
      (void)entry.release();
      return;
    }
    // A sweep put back the entry it had looked at meanwhile: the locked way.
    connection = std::move(entry->idle.connection);
    slot.spare = std::move(entry);
    state_->total.fetch_sub(1, std::memory_order_relaxed);
  }

  std::vector<std::unique_ptr<engines::Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ForgetInheritedLocked();
    state_->TakeExpiredLocked(now, closing);
    if (!state_->Reserve()) {
      // A full pool: the connection idle longest, of any database, makes room.
      state_->EvictOldestLocked(closing);
      if (!state_->Reserve()) closing.push_back(std::move(connection));
    }
    if (connection) state_->PutLocked(key, Idle{std::move(connection), now}, closing);
  }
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
  return state_->total.load();
}

// ---- Lease ------------------------------------------------------------------

Lease::Lease(Pool* pool, const PoolKey& key, std::unique_ptr<engines::Connection> connection)
    : pool_(pool), key_(key), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      key_(other.key_),
      connection_(std::move(other.connection_)),
      discard_(other.discard_) {}

Lease::~Lease() {
  if (std::uncaught_exceptions() > exceptions_) discard_ = true;
  if (connection_ && pool_ != nullptr && !discard_) {
    try {
      pool_->Release(key_, std::move(connection_));
    } catch (...) {
      // Could not pool it (out of memory): it is closed instead.
    }
  }
  connection_.reset();
}

}  // namespace quenlor::data
