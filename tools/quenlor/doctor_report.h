// The steps `quenlor doctor` reports and how they are printed, for each
// system's doctor (cmd_doctor.cpp; win32/cmd_doctor.cpp on Windows), which
// walks the component's lookup and fills them.
#ifndef QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
#define QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_

#include <string>
#include <vector>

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

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_DOCTOR_REPORT_H_
