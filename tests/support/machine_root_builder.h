// Test support: the pieces of a machine root that the lookup reads, written
// the way `quenlor init` writes them.
//
// MachineRootBuilder owns a TempRoot (so QUENLOR_ROOT names it while the
// builder lives) and writes, on request, the settings file, the locator file
// in system32/ (through the component's own encoder and writer) and values
// of the HKEY_LOCAL_MACHINE hive (through ModifyHiveFile). It creates
// registry/ at once and nothing else, so each fixture states what its root
// holds. The fixtures of the lookup, account and reliability tests derive
// from it. Not thread-safe; one builder per test.
#ifndef QUENLOR_TESTS_SUPPORT_MACHINE_ROOT_BUILDER_H_
#define QUENLOR_TESTS_SUPPORT_MACHINE_ROOT_BUILDER_H_

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dll/Quenlor/locator/locator_file.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace quenlor::testing {

class MachineRootBuilder {
 public:
  MachineRootBuilder() { std::filesystem::create_directories(root_ / "registry"); }

  const TempRoot& root() const { return root_; }

  // Replaces whatever is at quenlor.conf (a file, a FIFO, a link) by a new
  // file holding `text`, with `mode`.
  void Settings(const std::string& text, mode_t mode = 0600) const {
    ::unlink((root_ / "quenlor.conf").c_str());
    root_.Write("quenlor.conf", text, mode);
  }

  std::string LocatorPath() const { return root_ / "system32/zvUserdbInfo.uqf"; }
  // A locator file naming this registry sub key and value.
  void Locator(std::u16string_view sub_key, std::u16string_view value_name) const {
    std::filesystem::create_directories(root_ / "system32");
    locator::WriteLocatorFile(LocatorPath(), sub_key, value_name);
  }
  // A locator file of exactly these bytes (damaged or short ones).
  void LocatorBytes(const std::string& bytes) const {
    root_.Write("system32/zvUserdbInfo.uqf", bytes, 0644);
  }

  std::string HivePath() const { return root_ / "registry/HKEY_LOCAL_MACHINE.reg"; }
  // Changes the HKEY_LOCAL_MACHINE hive under the writers' lock.
  void ChangeHive(const std::function<void(platform::Hive&)>& change) const {
    platform::ModifyHiveFile(HivePath(), platform::HKEY_LOCAL_MACHINE, change);
  }
  // Sets one REG_SZ value, creating its key.
  void SetString(std::u16string_view sub_key, std::u16string_view value_name,
                 std::u16string_view text) const {
    ChangeHive([&](platform::Hive& hive) { hive.SetString(sub_key, value_name, text); });
  }

 private:
  TempRoot root_;
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_MACHINE_ROOT_BUILDER_H_
