// The account operations on the UcAccount table.
//
// Users forwards its five account operations here with its connection text.
// Each operation builds its statement with a data::Command on that text, runs
// it, releases what it created and returns the component's result value; it
// catches every failure and never throws, logs or prints. The password form
// comes from the calling object's own CharToDBCS and UnUserCode.
#ifndef QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_
#define QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quenlor/recordset.hpp"
#include "quenlor/users.hpp"

namespace quenlor::accounts {

// The label every new account gets in xRight1.
inline constexpr char16_t kDefaultRightLabel[] = u"\u666E\u901A\u7528\u6237";

std::unique_ptr<Recordset> GetUsers(const std::u16string& conn);
int32_t CheckUser(Users& self, const std::u16string& conn, const std::u16string& vName,
                  const std::u16string& vPassword);
int32_t DelUser(const std::u16string& conn, int32_t vID);
int32_t UpdateUser(Users& self, const std::u16string& conn, int32_t vID, const std::u16string& vName,
                   const std::u16string& vPassword, int32_t vRight);
int32_t AddUser(Users& self, const std::u16string& conn, const std::u16string& vName,
                const std::u16string& vPassword, int32_t vRight);

// The administrator's access to what a Users object located, for the
// maintenance commands that work on the same database as the component.
class Maintenance {
 public:
  // The connection text the object found at creation (empty: none). It
  // holds the database password; never show it.
  static const std::u16string& ConnectionText(const Users& users) { return users.ConnString; }
};

// For `quenlor migrate-passwords`: replaces every legacy clear-text xStr1 by
// its hash in one transaction and returns how many rows changed. Raises
// quenlor::Error on failure (and changes nothing then).
int64_t MigratePasswords(const std::u16string& conn);

}  // namespace quenlor::accounts

#endif  // QUENLOR_DLL_ACCOUNTS_ACCOUNTS_H_
