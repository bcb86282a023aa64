// quenlor::Users: the account component.
//
//   #include <quenlor/users.hpp>
//   quenlor::Users users;   // locates the account database
//   int32_t right = users.CheckUser(u"alice", u"secret");
//   if (right == quenlor::kFailure) { ... }
//
// Creating a Users object runs InitConnection once: it reads the locator file
// in the system directory, looks up the database path in the registry value
// that the locator names, and keeps the resulting connection text for the
// object's life. Creation never fails; when no database was located every
// account operation returns its failure value.
//
// Result conventions: CheckUser returns the account's rights number or
// kFailure (-999); AddUser, UpdateUser and DelUser return 0 or kFailure;
// GetUsers returns an open result set or null. The account operations never
// throw, log or print. CharToDBCSExt is the only operation that raises
// (quenlor::Error with kErrSubscriptOutOfRange or kErrOverflow).
//
// The accounts are the rows of the table UcAccount; the operations use six
// of its columns:
//   xID      integer identifier, assigned by the table on insert and never
//            reused after a delete; UpdateUser and DelUser select by it.
//   xName    user name; CheckUser compares it exactly (case and blanks
//            count). Names need not be unique.
//   xStr1    stored password: an Argon2id hash in libsodium's string form
//            ("$argon2id$v=19$..."), or a legacy clear-text value from an
//            older version (Null counts as the empty password). GetUsers
//            hands it to every caller: a hash lets its holder guess
//            passwords offline, so give the result set only to those trusted
//            with it.
//   xRight   rights number, what CheckUser returns; its meaning is the
//            caller's (kFailure cannot be told from a failed check).
//   xRight1  rights label: every new account gets u"普通用户" ("ordinary
//            user"); no operation changes or reads it.
//   xIsUsed  active flag: 1 is an active account; anything else (0, Null)
//            is locked: GetUsers does not list it and CheckUser never
//            matches it, but UpdateUser and DelUser still reach it by xID.
//
// Thread safety: an object is meant for the thread that created it; distinct
// objects share no state and may be used on different threads at once.
#ifndef QUENLOR_USERS_HPP_
#define QUENLOR_USERS_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quenlor/error.hpp"
#include "quenlor/export.hpp"
#include "quenlor/int16_array.hpp"
#include "quenlor/recordset.hpp"

namespace quenlor {

// How a Users object finds its account database.
struct UsersOptions {
  // The machine root to look in, an absolute directory. Empty: the one in
  // force ($QUENLOR_ROOT, else /etc/quenlor). When set, the environment has
  // no say in the lookup or in any later operation of the object (neither
  // QUENLOR_ROOT nor QUENLOR_DATABASE_PASSWORD_FILE is read; the settings
  // its statements follow, such as BusyTimeout, are this root's), as a host
  // in a privileged process needs.
  std::string machine_root;
};

// The single failure value of the account operations.
inline constexpr int32_t kFailure = -999;

class QUENLOR_API Users {
 public:
  Users();
  explicit Users(const UsersOptions& options);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;
  ~Users();

  // Password form: both return their argument unchanged; never fail.
  std::u16string UnUserCode(std::u16string vChar);
  std::u16string CharToDBCS(std::u16string vChar);
  // Writes the scrambled form of vChar into the existing elements of vA.
  // Throws quenlor::Error (kErrSubscriptOutOfRange, kErrOverflow); elements
  // written before the failure keep their new values.
  void CharToDBCSExt(std::u16string vChar, Int16ArrayRef vA);

  // The rights number of the active account with this name and password, or
  // kFailure.
  int32_t CheckUser(std::u16string vName, std::u16string vPassword);
  // Every column of every active account (xIsUsed = 1), the password hash in
  // xStr1 included, or null on any failure. The caller owns the result.
  std::unique_ptr<Recordset> GetUsers();
  int32_t DelUser(int32_t vID);
  int32_t UpdateUser(int32_t vID, std::u16string vName, std::u16string vPassword, int32_t vRight);
  int32_t AddUser(std::u16string vName, std::u16string vPassword, int32_t vRight);

  // The object's state (the connection text found at creation, the machine
  // root) and the private routines of the lookup, inside the library.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Convenience conversions for callers that hold UTF-8 text. Invalid UTF-8
// sequences become U+FFFD.
QUENLOR_API std::u16string FromUtf8(std::string_view utf8);
QUENLOR_API std::string ToUtf8(std::u16string_view text);

}  // namespace quenlor

#endif  // QUENLOR_USERS_HPP_
