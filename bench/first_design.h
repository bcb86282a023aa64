// The account store as it was first designed, rebuilt in bench code as the
// baseline that the component's data path is measured against.
//
// That design opens the keyed database afresh for every operation, and a
// login fetches every active row into a client-side result set and walks it
// in order, comparing names and clear-text passwords in code. New accounts
// store the password as given. Its database password was a passphrase of 9
// characters, so every operation paid SQLCipher's key derivation: the
// mixed load gives it a copy of the fixture keyed that way
// (PassphraseCopy); opened with the fixtures' raw key (the login figures by
// table size) it pays the open and the reading of the schema only.
// The statements, pragmas and comparisons are those the component uses; only
// the connection handling, the row walk and the password storage differ.
//
// Thread safety: each call opens and closes its own connection, so calls may
// run on any number of threads at once.
#ifndef QUENLOR_BENCH_FIRST_DESIGN_H_
#define QUENLOR_BENCH_FIRST_DESIGN_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::bench {

class FirstDesign {
 public:
  FirstDesign(std::string database, std::string key)
      : database_(std::move(database)), key_(std::move(key)) {}

  // The rights number of the first active row whose name and password match,
  // or -999. Raises std::runtime_error when the database cannot be used.
  int32_t CheckUser(std::string_view name, std::string_view password) const;
  // Inserts one active account with the password in clear, or, when
  // `hash_password` is set, with the hash the component would store (to
  // separate the cost of hashing from that of the data path).
  void AddUser(std::string_view name, std::string_view password, int32_t right,
               bool hash_password = false) const;

 private:
  std::string database_;
  std::string key_;
};

// Argon2id in the PHC string form, with the cost parameters of the hashes the
// component stores. Raises std::runtime_error if libsodium fails.
std::string HashLikeComponent(std::string_view password);

}  // namespace quenlor::bench

#endif  // QUENLOR_BENCH_FIRST_DESIGN_H_
