#include "quenlor/users.hpp"

#include "dll/Quenlor/accounts/accounts.h"

namespace quenlor {

// TODO(foundation): constructor, destructor, UnUserCode, CharToDBCS,
// CharToDBCSExt, GetRegValue, DBCSExtToChar, InitConnection.

int32_t Users::CheckUser(std::u16string vName, std::u16string vPassword) {
  return accounts::CheckUser(*this, ConnString, vName, vPassword);
}

std::unique_ptr<Recordset> Users::GetUsers() { return accounts::GetUsers(ConnString); }

int32_t Users::DelUser(int32_t vID) { return accounts::DelUser(ConnString, vID); }

int32_t Users::UpdateUser(int32_t vID, std::u16string vName, std::u16string vPassword,
                          int32_t vRight) {
  return accounts::UpdateUser(*this, ConnString, vID, vName, vPassword, vRight);
}

int32_t Users::AddUser(std::u16string vName, std::u16string vPassword, int32_t vRight) {
  return accounts::AddUser(*this, ConnString, vName, vPassword, vRight);
}

}  // namespace quenlor
