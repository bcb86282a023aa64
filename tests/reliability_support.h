// Test support for the reliability tests: a complete machine (settings,
// locator file, registry value, account database) in a temporary root, read
// back through the engine layer, and child processes.
//
// Machine builds the layout through the component's own pieces (the record
// encoder, ModifyHiveFile, the engine's CreateDatabase), so a test
// starts from exactly what `quenlor init` would leave. The engine helpers
// open their own connection for each call and are meant for the checking
// side of a test, never for the code under test. Not thread-safe; a Machine
// belongs to one test.
#ifndef QUENLOR_TESTS_RELIABILITY_SUPPORT_H_
#define QUENLOR_TESTS_RELIABILITY_SUPPORT_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/registry/registry.h"
#include "quenlor/users.hpp"
#include "tests/support/child_process.h"
#include "tests/support/machine_root_builder.h"
#include "tests/support/temp_root.h"

namespace quenlor::testing {

// UTF-8 <-> UTF-16 for test texts (the same conversions the component uses).
inline std::u16string U16(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }
inline std::string U8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

inline constexpr char kSubKey[] = "Software\\Quenlor";
inline constexpr char kValueName[] = "DbPath";

class Machine : public MachineRootBuilder {
 public:
  // A root with a keyed account database at <root>/data/accounts.db.
  explicit Machine(std::string password = "Ab3-xY9kq") : password_(std::move(password)) {
    db_path_ = root() / "data/accounts.db";
    std::filesystem::create_directories(root() / "data");
    WriteSettings(0600);
    WriteLocator(kSubKey, kValueName);
    RegisterPath(db_path_);
    engines::CreateDatabase({db_path_, password_}, accounts::AccountDdl());
  }

  const std::string& db_path() const { return db_path_; }
  const std::string& password() const { return password_; }

  void WriteSettings(mode_t mode) const {
    Settings("# test machine\nDatabasePassword = " + password_ + "\n", mode);
  }

  void WriteLocator(const std::string& sub_key, const std::string& value_name) const {
    Locator(U16(sub_key), U16(value_name));
  }

  void RegisterPath(const std::string& path) const { SetString(U16(kSubKey), U16(kValueName), U16(path)); }

  // A connection of our own, for checking what the component left.
  std::unique_ptr<engines::Connection> Open() const {
    return engines::Open({db_path_, password_});
  }
  bool IntegrityOk() const {
    ResultData r = Open()->Query("PRAGMA integrity_check", {});
    return r.rows.size() == 1 && r.rows[0].size() == 1 && r.rows[0][0].type() == Value::Type::kText &&
           r.rows[0][0].text() == u"ok";
  }
  // Every row as (xID, xName, xRight text, xIsUsed, has a stored password).
  struct Row {
    int64_t id;
    std::u16string name;
    std::u16string right;
    int64_t is_used;
    bool has_password;
  };
  std::vector<Row> Rows() const {
    ResultData r = Open()->Query(
        "SELECT xID, xName, CAST(xRight AS TEXT), xIsUsed, xStr1 IS NOT NULL AND length(xStr1) > 0 "
        "FROM UcAccount ORDER BY xID",
        {});
    std::vector<Row> rows;
    for (const auto& v : r.rows) {
      rows.push_back({v[0].integer(), v[1].IsNull() ? u"" : v[1].text(), v[2].IsNull() ? u"" : v[2].text(),
                      v[3].IsNull() ? -1 : v[3].integer(), v[4].integer() != 0});
    }
    return rows;
  }

 private:
  std::string password_;
  std::string db_path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_RELIABILITY_SUPPORT_H_
