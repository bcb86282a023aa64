// `quenlor doctor` on Windows: runs the component's database lookup with an
// observer (the lookup routine itself, not a copy of it) and says what the
// component keeps silent: the settings folder and file and their trust by
// access list, whether the protected password decrypts, the system
// directory, the locator, the registry key and value, and whether the
// database opens with the password. Never shows the password.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/doctor_report.h"

namespace quenlor::cli {

namespace {

using Status = DoctorStatus;
using Step = DoctorStep;

class Doctor : private locator::LookupObserver {
 public:
  bool Run() {
    Users::Impl lookup(std::string(), this);
    lookup.InitConnection();
    const bool ok = !stopped_ && !lookup.ConnString.empty() && OpenDatabase(lookup.ConnString.view());
    if (!stopped_ && steps_.empty()) Add("lookup", Status::kFail, "the lookup stopped without a reason");
    return ok;
  }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  bool Add(std::string name, Status status, std::string detail) {
    steps_.push_back({std::move(name), status, std::move(detail)});
    if (status == Status::kFail) stopped_ = true;
    return status != Status::kFail;
  }

  void Settings(const platform::Settings& s) override {
    if (!s.lookup_refused.empty()) {
      Add("settings", Status::kFail, s.lookup_refused + "; the component locates no database");
      return;
    }
    Add("settings folder", Status::kOk, s.root);
    if (!s.settings_file_found) {
      Add("settings", Status::kWarn, s.settings_path + " does not exist; the database password is empty");
    } else {
      for (const std::string& problem : s.problems) Add("settings", Status::kWarn, s.settings_path + ": " + problem);
      switch (s.password_state) {
        case platform::Settings::PasswordState::kSet:
          Add("settings", Status::kOk, s.settings_path + " holds the database password");
          break;
        case platform::Settings::PasswordState::kAbsent:
          Add("settings", Status::kWarn, s.settings_path + " holds no DatabasePassword");
          break;
        case platform::Settings::PasswordState::kRefused:
          Add("settings", Status::kFail, s.problem);
          break;
      }
    }
    if (!stopped_) Add("code page", Status::kOk, s.code_page + " (the system code page of the narrow registry calls)");
  }

  void SystemDirectory(uint32_t length, const std::string& directory) override {
    if (length == 0) {
      Add("system directory", Status::kFail, "the system reports none");
    } else if (length >= locator::kSystemDirectoryBuffer) {
      Add("system directory", Status::kFail,
          "the path needs " + std::to_string(length) + " bytes; the component's " +
              std::to_string(locator::kSystemDirectoryBuffer) + "-byte buffer cannot hold it");
    } else {
      Add("system directory", Status::kOk, directory);
    }
  }

  void LocatorFile(const std::string& path, const platform::fs::Status& opened, int read_error) override {
    if (!opened.ok()) {
      Add("locator file", Status::kFail,
          opened.message() + (opened.code() == platform::fs::Code::kNotFound ? " (run `quenlor init`)" : ""));
    } else if (read_error != 0) {
      Add("locator file", Status::kFail, path + ": a record could not be read");
    } else {
      Add("locator file", Status::kOk, path);
    }
  }

  void Record(int number, const encoding::Record&, const std::u16string* text, const Error* error) override {
    const std::string name = number == 1 ? "locator record 1 (sub key)" : "locator record 2 (value name)";
    if (error != nullptr) {
      Add(name, Status::kFail, std::string("does not decode: ") + error->what());
    } else if (text != nullptr) {
      Add(name, Status::kOk, "\"" + Printable(*text) + "\"");
    }
  }

  void RegistryKey(const std::u16string& sub_key, platform::LONG result) override {
    const std::string key = "HKEY_LOCAL_MACHINE\\" + Printable(sub_key);
    if (result != platform::ERROR_SUCCESS) {
      Add("registry key", Status::kFail, key + ": system error " + std::to_string(result));
    } else {
      Add("registry key", Status::kOk, key);
    }
  }

  void RegistryValue(const std::u16string& value_name, const locator::RegistryValueStep& step) override {
    const std::string name = "\"" + Printable(value_name) + "\"";
    if (step.result != platform::ERROR_SUCCESS) {
      Add("registry value", Status::kFail,
          name + ": " + (step.result == platform::ERROR_MORE_DATA
                             ? "longer than the " + std::to_string(locator::kValueBuffer) + "-byte buffer"
                             : "system error " + std::to_string(step.result)));
    } else if (!step.terminated) {
      Add("registry value", Status::kFail, name + " fills the whole buffer without a terminating NUL");
    } else if (step.type != platform::REG_SZ) {
      Add("registry value", Status::kFail, name + " is not a string (type " + std::to_string(step.type) + ")");
    } else {
      Add("registry value", Status::kOk, name + " = " + Printable(step.output));
    }
  }

  bool OpenDatabase(std::u16string_view connection_text) {
    std::string failure;
    std::optional<DoctorDatabase> database = DoctorDatabaseOf(connection_text, failure);
    if (!database) return Add("database", Status::kFail, failure);
    const std::string& data_source = database->data_source;
    try {
      auto connection = engines::Open(engines::OpenParams{.data_source = data_source,
                                                          .password = std::move(database->password),
                                                          .busy_timeout_ms = 2000,
                                                          .table = &accounts::AccountTable()});
      return Add("database", Status::kOk, data_source + " opens");
    } catch (const std::exception& e) {
      return Add("database", Status::kFail, (engines::IsServerDataSource(data_source) ? std::string("the server ")
                                                                                      : data_source + " ") +
                                                "does not open: " + e.what());
    }
  }

  bool stopped_ = false;
  std::vector<Step> steps_;
};

}  // namespace

void AddDoctorCommand(CLI::App& app) { AddDoctorSubcommand<Doctor>(app, {"quenlor doctor", "quenlor doctor --json"}); }

}  // namespace quenlor::cli
