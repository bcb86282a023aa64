// `quenlor reg import|export`: moves keys between standard .reg files and
// the machine root's hive files.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "platform/settings/settings.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

using platform::HKEY;
using platform::Hive;

// Carries registry keys between .reg text and the hive files. Import reads the whole text, checks
// its code page and bytes, and parses it into scratch hives; only then does it apply the text
// again to each hive file the first parse touched. Export splits a key name into root and path,
// loads that root's hive and writes the key as text to a file or standard output. Both subcommands
// fill one shared RegArgs.
struct RegArgs {
  std::string file;
  std::string code_page;
  std::string key;
};

// Loads the input whole because the import goes over the text several times and standard input
// cannot be read twice. Binary mode keeps the bytes as they are for the code page check. Empty
// input counts as success.
bool ReadInput(const std::string& file, std::string& bytes) {
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The hive file a root's keys are kept in.
HKEY FileRootOf(HKEY root) {
  // HKEY_CLASSES_ROOT shares the HKEY_LOCAL_MACHINE hive. A text naming both therefore makes one
  // scratch entry, and that file is modified once rather than twice.
  return root == platform::HKEY_CLASSES_ROOT ? platform::HKEY_LOCAL_MACHINE : root;
}

void RunImport(const RegArgs& args) {
  std::string bytes;
  if (!ReadInput(args.file, bytes)) {
    Fail("reg import: cannot read " + args.file + ": " + std::strerror(errno));
    return;
  }
  platform::Settings settings = platform::LoadSettings();
  // A code page given on the command line wins over the one in the settings.
  const std::string code_page = args.code_page.empty() ? settings.code_page : args.code_page;
  // Checked first because the line check and the parser below both take this name.
  if (!platform::IsKnownCodePage(code_page)) {
    Fail("reg import: unknown code page \"" + code_page + "\"");
    return;
  }
  // Bytes the code page does not define would be stored as U+FFFD: a file
  // read in the wrong code page is refused instead.
  if (const size_t line = platform::RegTextInvalidLine(bytes, code_page); line != 0) {
    Fail("reg import: " + args.file + ": line " + std::to_string(line) + " holds bytes that are not valid " +
         code_page + " text, so nothing was imported; name the code page the file was written in with " +
         "--code-page (for example --code-page CP1252 or --code-page GBK)");
    return;
  }
  // Parse once into scratch hives: damaged text is reported before any
  // hive file is touched, and we learn which files the text changes.
  std::map<HKEY, Hive> scratch;
  try {
    // Indexing the map creates an empty hive the first time a root is named, so the map's keys end
    // up as the list of files to change. A text that names no root leaves it empty, and the loop
    // below does nothing.
    platform::ApplyRegText(bytes, code_page,
                           [&](HKEY root) -> Hive& { return scratch[FileRootOf(root)]; });
  } catch (const platform::RegFormatError& e) {
    Fail("reg import: " + args.file + ": " + e.what());
    return;
  }
  std::error_code ec;
  // A directory that already exists is not an error here; with the error code argument, file
  // system failures are reported through ec.
  std::filesystem::create_directories(settings.registry_directory, ec);
  if (ec) {
    Fail("reg import: cannot create " + settings.registry_directory + ": " + ec.message());
    return;
  }
  // Files are changed one after another. A failure stops the loop, and nothing here undoes the
  // files already reported as imported.
  for (const auto& [root, unused] : scratch) {
    const std::string path = platform::HiveFilePath(root);
    try {
      // The init-capture gives the lambda its own copy of root, since C++17 does not let a lambda
      // capture a structured binding directly.
      platform::ModifyHiveFile(path, root, [&, file_root = root](Hive& hive) {
        std::map<HKEY, Hive> others;
        // The full text is applied for each file, but only keys of this file's root reach its
        // hive; the rest land in throwaway hives. With two roots in separate files, the text is
        // applied twice and each pass keeps its own part.
        platform::ApplyRegText(bytes, code_page, [&](HKEY named) -> Hive& {
          return FileRootOf(named) == file_root ? hive : others[FileRootOf(named)];
        });
      });
    } catch (const std::exception& e) {
      Fail("reg import: " + path + ": " + e.what());
      return;
    }
    std::cout << "imported " << args.file << " into " << path << "\n";
  }
}

void RunExport(const RegArgs& args) {
  // For HKLM\Software\Quenlor the backslash is at 4, which gives the root HKLM and the path
  // Software\Quenlor. Without a backslash, find returns npos, substr takes the whole text as the
  // root name, and the path stays empty.
  size_t slash = args.key.find('\\');
  const std::string root_name = args.key.substr(0, slash);
  HKEY root = platform::RootFromName(root_name);
  if (root == nullptr) {
    Fail("reg export: \"" + root_name + "\" is not a root key (HKEY_LOCAL_MACHINE, HKLM, ...)");
    return;
  }
  std::u16string path =
      slash == std::string::npos ? u"" : platform::Utf8ToUtf16(args.key.substr(slash + 1));
  while (!path.empty() && path.back() == u'\\') path.pop_back();

  const std::string hive_path = platform::HiveFilePath(root);
  std::optional<Hive> hive;
  try {
    hive = platform::LoadHiveFile(hive_path, root);
  } catch (const std::exception& e) {
    Fail("reg export: " + hive_path + ": " + e.what());
    return;
  }
  // The prefix is where this root's keys start inside the hive file. An empty prefix leaves the
  // path alone, an empty path leaves the prefix alone, and otherwise a backslash joins them.
  std::u16string full = platform::HivePrefix(root);
  if (!path.empty()) full = full.empty() ? path : full + u'\\' + path;
  // Tested before any output is opened, so a mistyped key does not truncate an existing file.
  if (!hive || hive->FindKey(full) == nullptr) {
    Fail("reg export: no key " + args.key);
    return;
  }
  // Gets the path without the prefix, unlike FindKey above, because the root is passed separately.
  const std::string text = platform::WriteRegText(*hive, root, path);
  if (args.file.empty() || args.file == "-") {
    std::cout << text;
    // Flushing pushes buffered text out now, so that a write error shows in the stream state
    // tested next.
    std::cout.flush();
    if (!std::cout) Fail("reg export: cannot write to standard output");
    return;
  }
  std::ofstream out(args.file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes what is still buffered, so the test has to follow it: a full disk may show only
  // at this point.
  out.close();
  if (!out) Fail("reg export: cannot write " + args.file + ": " + std::strerror(errno));
}

}  // namespace

void AddRegCommand(CLI::App& app) {
  // Each callback holds a copy of this pointer, which keeps the bound fields valid once this
  // function has returned.
  auto args = std::make_shared<RegArgs>();
  CLI::App* cmd = app.add_subcommand("reg", "Import .reg files into the machine's registry, or export keys");
  cmd->require_subcommand(1);
  AddHelp(cmd, {"quenlor reg import exported.reg", "quenlor reg export 'HKLM\\Software\\Quenlor'"});

  CLI::App* import = cmd->add_subcommand(
      "import", "Apply a .reg file (REGEDIT4 or version 5) to the machine's registry hives");
  import->add_option("FILE", args->file, ".reg file to import (- for standard input)")->required();
  import->add_option("--code-page", args->code_page,
                     "code page of a REGEDIT4 file (default: the machine's CodePage setting)");
  import->callback([args] { RunImport(*args); });
  AddHelp(import, {"quenlor reg import exported.reg", "quenlor reg import --code-page CP1252 - < legacy.reg"});

  // The variable cannot be called export, which is a C++ keyword.
  CLI::App* export_cmd = cmd->add_subcommand(
      "export", "Write a key and everything below it as REGEDIT4 text (UTF-8)");
  export_cmd->add_option("KEY", args->key, "key to export, e.g. HKLM\\Software\\Vendor")->required();
  // Left out, the name stays empty, which RunExport treats like "-": the text goes to standard
  // output.
  export_cmd->add_option("FILE", args->file, "file to write (default: standard output)");
  export_cmd->callback([args] { RunExport(*args); });
  AddHelp(export_cmd, {"quenlor reg export 'HKLM\\Software\\Quenlor'",
                       "quenlor reg export 'HKEY_LOCAL_MACHINE\\Software\\Classes\\Quenlor.Users' users.reg"});
}

}  // namespace quenlor::cli
