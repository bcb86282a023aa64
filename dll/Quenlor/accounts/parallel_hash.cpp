/*
 * Spreads password hashing over worker threads while the calling thread runs the callbacks.
 * Workers draw indices from an atomic counter and publish results under one mutex; the caller
 * waits on a condition variable, takes what is finished and calls back without holding the lock.
 * Errors from either side set `stop`, and are rethrown only after all workers have been joined.
 */
#include "dll/Quenlor/accounts/parallel_hash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "dll/Quenlor/accounts/password_hash.h"
#include "platform/process/process.h"

namespace quenlor::accounts {

namespace {

// Serves both as the longest wait between wake-ups and as the least time between progress reports.
constexpr auto kReportInterval = std::chrono::milliseconds(200);

}  // namespace

ParallelHasher::ParallelHasher(unsigned workers)
    : workers_(workers == 0 ? platform::process::UsableCpuCount() : workers) {}

std::vector<std::u16string> ParallelHasher::HashAll(const std::vector<std::u16string>& forms,
                                                    const HashProgress& progress, const HashBatch& batch,
                                                    size_t batch_size) {
  const size_t total = forms.size();
  // Sized once and never resized, so a batch callback can read finished entries without the lock
  // while workers fill others.
  std::vector<std::u16string> hashes(total);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable wake;
  std::vector<size_t> finished;  // guarded by mu: done, not yet handed over
  size_t done = 0;               // guarded by mu
  std::exception_ptr failure;    // guarded by mu

  auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      // Relaxed order is enough: the counter only hands out distinct indices, and results are
      // published through `mu`.
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total) return;
      try {
        // Hashed before the lock is taken; otherwise the workers would run one at a time.
        std::u16string hash = HashPassword(forms[i]);
        std::lock_guard<std::mutex> lock(mu);
        hashes[i] = std::move(hash);
        finished.push_back(i);
        ++done;
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      wake.notify_one();
    }
  };

  // No more threads than forms, but at least one: 8 workers and 2 forms give 2 threads, and no
  // forms give one that returns at once.
  const unsigned count = static_cast<unsigned>(std::min<size_t>(workers_, std::max<size_t>(total, 1)));
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(work);

  std::exception_ptr caller_failure;
  auto last_report = std::chrono::steady_clock::now() - kReportInterval;
  for (;;) {
    std::vector<size_t> handover;
    size_t seen;
    bool all_done;
    {
      std::unique_lock<std::mutex> lock(mu);
      wake.wait_for(lock, kReportInterval, [&] {
        // A batch_size of 0 is treated as 1; otherwise the condition would hold with nothing
        // finished and the loop would spin.
        return done == total || failure || (batch && finished.size() >= std::max<size_t>(batch_size, 1));
      });
      seen = done;
      // Also true after a worker's failure, so hashes finished by then are still handed over
      // before the error is rethrown.
      all_done = done == total || failure != nullptr;
      if (batch && (all_done || finished.size() >= std::max<size_t>(batch_size, 1))) handover.swap(finished);
    }
    try {
      const auto now = std::chrono::steady_clock::now();
      if (progress && (all_done || now - last_report >= kReportInterval)) {
        progress(seen, total);
        last_report = now;
      }
      if (!handover.empty()) batch(handover, hashes);
    } catch (...) {
      // Held back until the workers are joined: unwinding past joinable threads would end the
      // process.
      caller_failure = std::current_exception();
      stop = true;
      break;
    }
    if (all_done) break;
  }
  for (auto& t : threads) t.join();
  if (caller_failure) std::rethrow_exception(caller_failure);
  if (failure) std::rethrow_exception(failure);
  // Hashes finished after the last hand-over (none when all were handed).
  if (batch && !finished.empty()) batch(finished, hashes);
  return hashes;
}

}  // namespace quenlor::accounts
