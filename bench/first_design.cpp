/*
 * Replays login and account insertion straight on SQLCipher, as a yardstick for the component's
 * timings. Both operations open their own connection from the stored path and key and drop it on
 * return, so calls share no connection. Inserts can optionally be hashed at a cost read once from
 * a hash the component produced, while the login compares clear text only.
 */
#include "bench/first_design.h"

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"

namespace quenlor::bench {
namespace {

struct HashCost {
  unsigned long long opslimit = 0;
  size_t memlimit = 0;
};

// Reads "m=<KiB>,t=<passes>" back out of a stored hash, so that the baseline
// hashes at exactly the cost the component chose.
HashCost CostOf(const std::string& phc) {
  // The first "m=" and "t=" are the parameters, since a PHC string puts them ahead of salt and
  // digest. libsodium wants bytes, so "m=65536,t=2" gives 65536 * 1024 = 67108864 bytes and 2
  // passes.
  HashCost cost;
  size_t m = phc.find("m=");
  size_t t = phc.find("t=");
  if (m == std::string::npos || t == std::string::npos) {
    throw std::runtime_error("stored password is not an Argon2 hash");
  }
  cost.memlimit = static_cast<size_t>(std::strtoull(phc.c_str() + m + 2, nullptr, 10)) * 1024;
  cost.opslimit = std::strtoull(phc.c_str() + t + 2, nullptr, 10);
  return cost;
}

}  // namespace

std::string HashLikeComponent(std::string_view password) {
  // Parsed on the first call only; if that throws, the next call tries again.
  static const HashCost cost = CostOf(HashedPasswordHash());
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opslimit, cost.memlimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("crypto_pwhash_str_alg failed");
  }
  return out;
}

int32_t FirstDesign::CheckUser(std::string_view name, std::string_view password) const {
  RawDb db = RawDb::Open(database_, key_);
  RawStmt select = db.Prepare(kSelectActive);
  int columns = select.ColumnCount();
  int name_col = select.ColumnIndex("xName");
  int password_col = select.ColumnIndex("xStr1");
  int right_col = select.ColumnIndex("xRight");

  // A client-side result set holds every selected row before the walk.
  std::vector<std::vector<std::optional<std::string>>> rows;
  while (select.Step()) {
    auto& row = rows.emplace_back(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // Copied because the row must outlive the next Step; Null stays nullopt, distinct from empty
      // text.
      if (!select.ColumnIsNull(c)) row[static_cast<size_t>(c)] = std::string(select.ColumnText(c));
    }
  }
  for (const auto& row : rows) {
    const auto& row_name = row[static_cast<size_t>(name_col)];
    if (!row_name || *row_name != name) continue;
    const auto& stored = row[static_cast<size_t>(password_col)];
    // A Null password compares as empty, whereas a Null name matches nothing, not even an empty
    // one.
    if (stored.value_or(std::string()) != password) continue;
    const auto& right = row[static_cast<size_t>(right_col)];
    // A match without a right ends the walk; later rows with the same name and password are not
    // tried.
    if (!right) return -999;
    return static_cast<int32_t>(std::strtol(right->c_str(), nullptr, 10));
  }
  return -999;
}

void FirstDesign::AddUser(std::string_view name, std::string_view password, int32_t right,
                              bool hash_password) const {
  // Hashed before the open, so no connection is held meanwhile.
  std::string stored = hash_password ? HashLikeComponent(password) : std::string(password);
  RawDb db = RawDb::Open(database_, key_);
  RawStmt insert = db.Prepare(kInsertAccount);
  insert.BindText(1, name);
  insert.BindText(2, stored);
  // Bound as text, like the flag below, just as the component's own insert does.
  insert.BindText(3, std::to_string(right));
  insert.BindText(4, kRightLabelUtf8);
  insert.BindText(5, "1");
  insert.Run();
}

}  // namespace quenlor::bench
