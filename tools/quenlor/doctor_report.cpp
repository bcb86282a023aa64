// How `quenlor doctor` prints its steps (see doctor_report.h).
#include "tools/quenlor/doctor_report.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dll/Quenlor/data/connection_text.h"
#include "platform/codepage/codepage.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"

namespace quenlor::cli {

namespace {

using Status = DoctorStatus;
using Step = DoctorStep;

// These words are the "status" values of the JSON report, so changing one changes what --json
// gives its readers.
const char* StatusWord(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kWarn: return "warn";
    case Status::kFail: return "fail";
  }
  // Reached only for a value outside the enumerators; the text report likewise shows such a step
  // as [FAIL].
  return "fail";
}

}  // namespace

std::optional<DoctorDatabase> DoctorDatabaseOf(std::u16string_view connection_text, std::string& failure) {
  auto parsed = data::ConnectionText::Parse(connection_text);
  if (!parsed) {
    failure = "the connection text does not parse";
    return std::nullopt;
  }
  // A missing key reads as empty text. An absent and an empty data source therefore end in the
  // same failure below, while a missing password is accepted and stays empty.
  DoctorDatabase database{
      platform::Utf16ToUtf8(parsed->Get(u"Data Source").value_or(u"")),
      platform::Utf16ToUtf8Secret(parsed->Get(u"Jet OLEDB:Database Password").value_or(u""))};
  if (database.data_source.empty()) {
    failure = "the data source is empty";
    return std::nullopt;
  }
  return database;
}

void PrintDoctorReport(const std::vector<DoctorStep>& steps, bool ok, bool json) {
  // Points at the first failed step inside `steps`: with ok, warn, fail, fail it is the third. It
  // stays null when no step failed, which gives a JSON null for "failed_step".
  const Step* failed = nullptr;
  for (const Step& step : steps) {
    if (step.status == Status::kFail) {
      failed = &step;
      break;
    }
  }
  if (json) {
    nlohmann::ordered_json report = {{"ok", ok}, {"failed_step", failed ? nlohmann::ordered_json(failed->name) : nullptr}};
    // ordered_json keeps its members in a vector, so adding another key to `report` after this
    // line could leave `list` dangling.
    nlohmann::ordered_json& list = report["steps"] = nlohmann::ordered_json::array();
    for (const Step& step : steps) {
      list.push_back({{"step", step.name}, {"status", StatusWord(step.status)}, {"detail", step.detail}});
    }
    // With the default handler dump() throws on bytes that are not valid UTF-8; `replace` puts
    // U+FFFD there, so the report still comes out.
    std::cout << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    for (const Step& step : steps) {
      std::cout << (step.status == Status::kOk ? "[ ok ] " : step.status == Status::kWarn ? "[warn] " : "[FAIL] ")
                << step.name << ": " << step.detail << "\n";
    }
    if (ok) {
      std::cout << "the component locates and opens its database\n";
    } else if (failed != nullptr) {
      std::cout << "the lookup fails at step \"" << failed->name << "\"\n";
    }
  }
  // The status is only ever raised here, so a failure recorded earlier is not reset to 0.
  if (!ok) ExitCode() = 1;
}

void AddDoctorSubcommand(CLI::App& app, std::function<bool(std::vector<DoctorStep>&)> walk,
                         std::initializer_list<const char*> examples) {
  // Shared because the flag is written and read during parsing, after this function has returned.
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "doctor", "Walk the component's database lookup step by step and say where and why it fails");
  cmd->add_flag("--json", *json, "print the steps as JSON");
  cmd->callback([json, walk = std::move(walk)] {
    std::vector<DoctorStep> steps;
    bool ok = false;
    try {
      ok = walk(steps);
    } catch (const std::exception& e) {
      // The steps gathered before the exception are dropped, so no report is printed, with --json
      // either.
      Fail(std::string("doctor: ") + e.what());
      return;
    }
    PrintDoctorReport(steps, ok, *json);
  });
  AddHelp(cmd, examples,
          "Exit codes: 0 the component locates and opens its database; 1 a step failed (the output\n"
          "says which and why); 2 usage error.");
}

}  // namespace quenlor::cli
