// The steps `quenlor doctor` reports and how they are printed, for each
// system's doctor (cmd_doctor.cpp; win32/cmd_doctor.cpp on Windows), which
// walks the component's lookup and fills them.
#ifndef QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
#define QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quenlor::cli {

enum class DoctorStatus { kOk, kWarn, kFail };

struct DoctorStep {
  std::string name;
  DoctorStatus status;
  std::string detail;  // never holds a password
};

// Prints the steps ("[ ok ] name: detail" lines and a verdict, or JSON) on
// standard output and sets the exit status to 1 unless `ok`.
void PrintDoctorReport(const std::vector<DoctorStep>& steps, bool ok, bool json);

// Registers the `doctor` subcommand (with --json and its help): `walk` fills
// the steps and says whether the component's database opens; an exception
// it raises fails the command with its message.
void AddDoctorSubcommand(CLI::App& app, std::function<bool(std::vector<DoctorStep>&)> walk,
                         std::initializer_list<const char*> examples);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
