// Writes the legacy files of the command tests into a folder, for the
// Windows command test (cli_commands_test.sh), which runs import-mdb on them
// under Wine: legacy.mdb, broken.mdb (on which the Jet library crashes) and
// locked.mdb (with a database password in its header).
//   legacy_files FOLDER
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/jet_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: legacy_files FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"legacy.mdb", quenlor::testing::LegacyAccountsFile()},
      {"broken.mdb", quenlor::testing::LegacyAccountsFile(/*damaged=*/true)},
      {"locked.mdb", quenlor::testing::LegacyAccountsFile(false, u"Old-Secret")},
  };
  for (const auto& file : files) {
    std::ofstream out(folder + "\\" + file.name, std::ios::binary);
    out << file.bytes;
    if (!out.flush()) {
      std::cerr << "legacy_files: cannot write " << folder << "\\" << file.name << "\n";
      return 1;
    }
  }
  return 0;
}
