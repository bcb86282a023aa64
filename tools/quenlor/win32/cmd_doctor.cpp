// `quenlor doctor` on Windows: runs the component's database lookup with an
// observer (the lookup routine itself, not a copy of it) and says what the
// component keeps silent: the settings folder and file and their trust by
// access list, whether the protected password decrypts, the system
// directory, the locator, the registry key and value, and whether the
// database opens with the password. Never shows the password.
//
// The walk runs once for each client bitness the machine has (64-bit and
// 32-bit on 64-bit Windows), in that bitness's system folder and registry
// view (platform/sysdir/win32/client_views.h), so that it says what each
// kind of client finds; the settings, which both share, are reported once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/codepage/codepage.h"
#include "platform/engines/engine.h"
#include "platform/engines/postgres_uri.h"
#include "platform/sysdir/win32/client_views.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/doctor_report.h"

namespace quenlor::cli {

namespace {

using Status = DoctorStatus;
using Step = DoctorStep;

// Passes itself to the lookup as its observer; the private base keeps the callbacks out of reach
// of other callers. Each callback turns what it is told into a step through Add, which also keeps
// the state of the walk.
class Doctor : private locator::LookupObserver {
 public:
  // True only if the walk of every view ends with an opened database. A failed view doesn't end
  // the loop, so the report still covers the views after it.
  bool Run() {
    const std::vector<platform::win32::ClientView> views = platform::win32::ClientViews();
    // `view_` is still null here, so this step carries no bitness in its name.
    if (views.empty()) return Add("system directory", Status::kFail, "the system reports none");
    bool all_ok = true;
    for (const platform::win32::ClientView& view : views) {
      view_ = &view;
      // Failure belongs to one walk: without this reset, a failed first view would keep the next
      // one from trying its database.
      stopped_ = false;
      const size_t before = steps_.size();
      // Set up before the lookup runs and held until the end of the iteration, so opening the
      // database happens inside the same view as well.
      platform::win32::ScopedClientView as_client(view);
      Users::Impl lookup(std::string(), this);
      lookup.InitConnection();
      // The order matters: the database is tried only when no step has failed and the lookup has
      // left a connection string to open.
      const bool ok = !stopped_ && !lookup.ConnString.empty() && OpenDatabase(lookup.ConnString.view());
      // Covers a connection string that stayed empty although this walk added no step, so that a
      // false result doesn't come with nothing to explain it.
      if (!stopped_ && !ok && steps_.size() == before) {
        Add("lookup", Status::kFail, "the lookup stopped without a reason");
      }
      all_ok = all_ok && ok;
      settings_reported_ = true;
    }
    return all_ok;
  }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  // A step of the view being walked; the settings steps (shared) are named
  // without it and reported on the first walk only.
  bool Add(std::string name, Status status, std::string detail) {
    // On later walks a settings step isn't listed again, but a failure among them must still stop
    // the walk: the settings are shared, so refused settings fail the 32-bit view as they do the
    // 64-bit one. A warning counts as passed, both here and below.
    if (in_settings_) {
      if (settings_reported_) {
        if (status == Status::kFail) stopped_ = true;
        return status != Status::kFail;
      }
    } else if (view_ != nullptr) {
      // Gives names such as "registry key (32-bit clients)", which tell apart the same step of two
      // walks.
      name += " (" + std::to_string(view_->bits) + "-bit clients)";
    }
    steps_.push_back({std::move(name), status, std::move(detail)});
    if (status == Status::kFail) stopped_ = true;
    return status != Status::kFail;
  }

  // The flag is set and cleared around a separate method because ReportSettings has an early
  // return; left set, it would make Add treat the later steps as settings and drop them on the
  // second walk.
  void Settings(const platform::Settings& s) override {
    in_settings_ = true;
    ReportSettings(s);
    in_settings_ = false;
  }

  // A refused lookup yields a single failure and nothing else. Otherwise a missing file, each
  // problem in the file and an absent password are only warnings, and the walk goes on; a refused
  // password is a failure.
  void ReportSettings(const platform::Settings& s) {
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
    // Left out after a refused password, the one failure that can reach this line.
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
      // When the view's folder goes by another path in this process, both are shown, so the reader
      // can find the folder and also see what the lookup was given.
      Add("system directory", Status::kOk,
          view_ != nullptr && view_->shown_folder != directory ? view_->shown_folder + " (reached here as " +
                                                                     directory + ")"
                                                               : directory);
    }
  }

  // `read_error` is looked at only when the file opened; a file that is not found gets the hint to
  // create it.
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

  // An error takes precedence over the text. With neither, no step is added.
  void Record(int number, const encoding::Record&, const std::u16string* text, const Error* error) override {
    const std::string name = number == 1 ? "locator record 1 (sub key)" : "locator record 2 (value name)";
    if (error != nullptr) {
      Add(name, Status::kFail, std::string("does not decode: ") + error->what());
    } else if (text != nullptr) {
      Add(name, Status::kOk, "\"" + Printable(*text) + "\"");
    }
  }

  void RegistryKey(const std::u16string& sub_key, platform::LONG result) override {
    std::string key = "HKEY_LOCAL_MACHINE\\" + Printable(sub_key);
    // The view is named only when it has a registry flag of its own.
    if (view_ != nullptr && view_->registry_flag != 0) key += " in the " + std::to_string(view_->bits) + "-bit view";
    if (result != platform::ERROR_SUCCESS) {
      Add("registry key", Status::kFail, key + ": system error " + std::to_string(result));
    } else {
      Add("registry key", Status::kOk, key);
    }
  }

  // The checks run from the call's result to termination to type, and the output is printed only
  // when all three pass. A value too long for the buffer is told apart from other system errors by
  // ERROR_MORE_DATA.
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
      Add("registry value", Status::kOk, name + " = " + Shown(Printable(step.output)));
    }
  }

  // A data source as it may be shown: a server URI without its password.
  static std::string Shown(const std::string& data_source) {
    // Both the registry value and the database step go through here, since either may hold a
    // server URI with a password in it.
    return engines::IsServerDataSource(data_source) ? engines::MaskServerUri(data_source, "********") : data_source;
  }

  // Splits the connection text into data source and password, then opens it with the component's
  // own account table. The connection is dropped at once; only whether it opens is of interest.
  bool OpenDatabase(std::u16string_view connection_text) {
    std::string failure;
    std::optional<DoctorDatabase> database = DoctorDatabaseOf(connection_text, failure);
    if (!database) return Add("database", Status::kFail, failure);
    // Stays valid after the password is moved out below, as only that member is moved and
    // `database` lives until the method returns.
    const std::string& data_source = database->data_source;
    try {
      auto connection = engines::Open(engines::OpenParams{.data_source = data_source,
                                                          .password = std::move(database->password),
                                                          .busy_timeout_ms = 2000,
                                                          .table = &accounts::AccountTable()});
      return Add("database", Status::kOk, Shown(data_source) + " opens");
    } catch (const std::exception& e) {
      // A server is named only as "the server", which keeps its URI out of the message; another
      // data source is named in full.
      return Add("database", Status::kFail, (engines::IsServerDataSource(data_source) ? std::string("the server ")
                                                                                      : data_source + " ") +
                                                "does not open: " + e.what());
    }
  }

  // Set by Add on any failure, including one it doesn't list, and cleared at the start of each
  // walk.
  bool stopped_ = false;
  bool in_settings_ = false;
  bool settings_reported_ = false;
  // Points into the list local to Run, so it may be followed only while Run is going.
  const platform::win32::ClientView* view_ = nullptr;
  // Collects the steps of all walks in order; Run tells its own walk's steps by the size noted
  // beforehand.
  std::vector<Step> steps_;
};

}  // namespace

// The command itself is the shared template; this file supplies the class that does the walk, with
// Run for the outcome and steps for the report, and the usage lines for Windows.
void AddDoctorCommand(CLI::App& app) {
  AddDoctorSubcommand<Doctor>(app, {"quenlor doctor      (the lookup as 64-bit and as 32-bit clients walk it: "
                                    "System32 and the 64-bit registry view, SysWOW64 and the 32-bit view)",
                                    "quenlor doctor --json"});
}

}  // namespace quenlor::cli
