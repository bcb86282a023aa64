// The steps `quenlor doctor` reports and how they are printed, for each
// system's doctor (posix/cmd_doctor.cpp; win32/cmd_doctor.cpp on Windows), which
// walks the component's lookup and fills them.
#ifndef QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
#define QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/secret/secret.h"

namespace quenlor::cli {

enum class DoctorStatus { kOk, kWarn, kFail };

struct DoctorStep {
  std::string name;
  DoctorStatus status;
  std::string detail;  // never holds a password
};

// The database a connection text names, as the data layer reads it back.
struct DoctorDatabase {
  std::string data_source;
  platform::Secret password;
};

// The database of `connection_text`; none, with the reason in `failure`,
// when the text does not parse or names no data source.
std::optional<DoctorDatabase> DoctorDatabaseOf(std::u16string_view connection_text, std::string& failure);

// Prints the steps ("[ ok ] name: detail" lines and a verdict, or JSON) on
// standard output and sets the exit status to 1 unless `ok`.
void PrintDoctorReport(const std::vector<DoctorStep>& steps, bool ok, bool json);

// Registers the `doctor` subcommand (with --json and its help): `walk` fills
// the steps and says whether the component's database opens; an exception
// it raises fails the command with its message.
void AddDoctorSubcommand(CLI::App& app, std::function<bool(std::vector<DoctorStep>&)> walk,
                         std::initializer_list<const char*> examples);

// The same, for a system's doctor class: the walk makes a Walk, calls its
// Run() (true when the database opens) and takes its steps().
template <class Walk>
void AddDoctorSubcommand(CLI::App& app, std::initializer_list<const char*> examples) {
  AddDoctorSubcommand(
      app,
      [](std::vector<DoctorStep>& steps) {
        Walk walk;
        const bool ok = walk.Run();
        steps = walk.steps();
        return ok;
      },
      examples);
}

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
