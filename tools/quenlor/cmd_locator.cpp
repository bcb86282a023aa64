// `quenlor locator encode|decode`: writes and reads the locator file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "platform/codepage/codepage.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

// Writes a registry sub key and value name into a locator file, or reads them back and prints
// them. Both subcommands bind to one shared LocatorArgs, of which decode uses just the file. When
// no file is named, both work on the path derived from the system directory in the settings.
// Encode converts the names from UTF-8 to UTF-16 before writing, and decode loads both records
// before it decodes either.
struct LocatorArgs {
  std::string sub_key;
  std::string value_name;
  std::string file;
};

// The settings are loaded when a command runs and names no file, not when the options are
// registered.
std::string DefaultLocatorPath() {
  return locator::LocatorPath(platform::LoadSettings().system_directory);
}


// The path is settled once, so the file written and the file named in the success message are the
// same.
void RunEncode(const LocatorArgs& args) {
  const std::string path = args.file.empty() ? DefaultLocatorPath() : args.file;
  try {
    locator::WriteLocatorFile(path, platform::Utf8ToUtf16(args.sub_key),
                              platform::Utf8ToUtf16(args.value_name));
  } catch (const Error&) {
    // The limit counts UTF-16 code units, not characters: a character outside the Basic
    // Multilingual Plane takes two, so 511 of them already fill 1022.
    Fail("locator encode: the sub key and the value name must each be at most 1022 UTF-16 code units");
    return;
  } catch (const std::exception& e) {
    Fail(std::string("locator encode: ") + e.what());
    return;
  }
  std::cout << "wrote " << path << "\n";
}

void RunDecode(const LocatorArgs& args) {
  const std::string path = args.file.empty() ? DefaultLocatorPath() : args.file;
  locator::LocatorFile file;
  if (const platform::fs::Status opened = file.Open(path); !opened.ok()) {
    Fail("locator decode: cannot open " + opened.message());
    return;
  }
  encoding::Record records[2];
  // ReadRecord numbers records from 1 and the array starts at 0, so record 1 goes into records[0]
  // and record 2 into records[1].
  for (int number = 1; number <= 2; ++number) {
    if (!file.ReadRecord(number, records[number - 1])) {
      Fail("locator decode: cannot read " + path + ": " + std::strerror(errno));
      return;
    }
  }
  // Both records are in memory by now, so decoding needs no open file.
  file.Close();
  const char* labels[2] = {"sub key:    ", "value name: "};
  // Output is collected here and printed after the loop: if the second record fails to decode, the
  // first does not appear alone on standard output.
  std::string lines;
  for (int i = 0; i < 2; ++i) {
    try {
      lines += labels[i] + Printable(encoding::DecodeRecord(records[i])) + "\n";
    } catch (const Error& e) {
      // Adding 1 returns to ReadRecord's numbering, so a failure at i = 1 is reported as record 2.
      Fail("locator decode: record " + std::to_string(i + 1) + " does not decode (length element " +
           std::to_string(records[i][0]) + "): " + e.description());
      return;
    }
  }
  std::cout << lines;
}

}  // namespace

void AddLocatorCommand(CLI::App& app) {
  // Shared by both subcommands and kept alive by their callbacks, which run after this function
  // returns.
  auto args = std::make_shared<LocatorArgs>();
  CLI::App* cmd = app.add_subcommand(
      "locator", "Write or read the locator file that names the registry key and value");
  // A bare "quenlor locator" is a usage error: exactly one of encode and decode must follow.
  cmd->require_subcommand(1);
  AddHelp(cmd, {"quenlor locator decode", "quenlor locator encode 'Software\\MyApp' DbPath"});

  CLI::App* encode = cmd->add_subcommand(
      "encode", "Scramble a registry sub key and value name into a new locator file");
  encode->add_option("SUBKEY", args->sub_key, "registry key under HKEY_LOCAL_MACHINE")->required();
  encode->add_option("VALUENAME", args->value_name, "registry value that holds the database path")
      ->required();
  encode->add_option("FILE", args->file, "locator file to write (default: the machine's)");
  encode->callback([args] { RunEncode(*args); });
  AddHelp(encode, {"quenlor locator encode 'Software\\MyApp' DbPath",
                   "quenlor locator encode 'Software\\MyApp' DbPath /tmp/zvUserdbInfo.uqf"});

  CLI::App* decode = cmd->add_subcommand("decode", "Show the sub key and value name a locator file names");
  decode->add_option("FILE", args->file, "locator file to read (default: the machine's)");
  decode->callback([args] { RunDecode(*args); });
  AddHelp(decode, {"quenlor locator decode", "quenlor locator decode /mnt/windows/system32/zvUserdbInfo.uqf"});
}

}  // namespace quenlor::cli
