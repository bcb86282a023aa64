// Hashing many password forms at once, on every core.
//
// One Argon2id hash costs tens of milliseconds and 19 MiB by design, so the
// bulk commands (a legacy import, migrate-passwords, user import) spread
// them over one worker thread per core; each worker hashes with its own
// libsodium working memory. The calling thread stays in charge: it reports
// progress and, where asked, takes the finished hashes in batches (to commit
// them) while the workers go on, so that the cores never wait for the
// database.
//
// REQUIRES: sodium_init() has succeeded. One HashAll at a time per object.
#ifndef QUENLOR_DLL_ACCOUNTS_PARALLEL_HASH_H_
#define QUENLOR_DLL_ACCOUNTS_PARALLEL_HASH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quenlor::accounts {

// Called on the calling thread with the number hashed so far and the total,
// a few times a second and once at the end.
using HashProgress = std::function<void(size_t done, size_t total)>;
// Called on the calling thread with the indices of hashes finished since
// the last call (each index once, in no particular order) and the hashes so
// far (only the finished entries are set); what it throws stops the run and
// reaches the caller of HashAll.
using HashBatch =
    std::function<void(const std::vector<size_t>& finished, const std::vector<std::u16string>& hashes)>;

class ParallelHasher {
 public:
  // workers == 0: one per core the process may use.
  explicit ParallelHasher(unsigned workers = 0);

  unsigned workers() const { return workers_; }

  // Hashes every form (HashPassword) and returns the hashes in input order.
  // With `batch`, hands over finished hashes whenever at least `batch_size`
  // are waiting, and the rest at the end. The first error of a worker or of
  // a callback stops the run (workers finish the hash in hand) and is
  // rethrown; batches handed over before it stay handed over.
  std::vector<std::u16string> HashAll(const std::vector<std::u16string>& forms, const HashProgress& progress,
                                      const HashBatch& batch = nullptr, size_t batch_size = 0);

 private:
  unsigned workers_;
};

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_PARALLEL_HASH_H_
