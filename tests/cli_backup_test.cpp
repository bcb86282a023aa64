// What an administrator relies on to keep and move the accounts: the
// database file alone holds every acknowledged write once no program has
// it open, and backup, restore and export bring it back whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/engines/engine.h"
#include "platform/settings/settings.h"
#include "tests/support/cli_runner.h"
#include "tests/support/temp_root.h"

namespace quenlor {
namespace {

using testing::Outcome;
using testing::Quenlor;
using testing::TempRoot;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string KeyOf(const TempRoot& root) {
  platform::Settings parsed;
  EXPECT_TRUE(platform::ParseSettingsText(ReadFile(root / "quenlor.conf"), parsed, nullptr));
  return std::string(parsed.DatabasePassword());
}

void Init(const TempRoot& root) {
  const Outcome init = Quenlor(root, {"init"});
  ASSERT_EQ(init.status, 0) << init.output;
}

void Add(const TempRoot& root, const std::string& name, const std::string& right, const std::string& password) {
  const Outcome added = Quenlor(root, {"user", "add", name, "--right", right, "--password-stdin"}, password + "\n");
  ASSERT_EQ(added.status, 0) << added.output;
}

// Each command exits with its connections pooled; the exit closes them, and
// the last close moves the write-ahead log into the file: a copy of the
// database file alone (no -wal beside it) holds every account added.
TEST(CliDurabilityTest, TheDatabaseFileAloneHoldsEveryAccountOnceTheCommandsHaveExited) {
  TempRoot root;
  Init(root);
  const std::vector<std::string> names = {"henry", "ines", "jakob", "kai"};
  for (const std::string& name : names) Add(root, name, "3", "password-of-" + name);
  const std::string database = root / "data/accounts.db";
  EXPECT_FALSE(std::filesystem::exists(database + "-wal"));
  const std::string copy = root / "copy.db";
  std::filesystem::copy_file(database, copy);
  const ResultData rows = engines::Open({copy, KeyOf(root)})->Query("SELECT xName FROM UcAccount ORDER BY xID", {});
  ASSERT_EQ(rows.rows.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rows.rows[i][0].text(), std::u16string(names[i].begin(), names[i].end()));
}

}  // namespace
}  // namespace quenlor
