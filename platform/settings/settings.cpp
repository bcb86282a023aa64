// Machine settings: the parts every backend shares (the text of
// quenlor.conf and the thread's named machine root); see settings.h.
#include <sys/stat.h>

#include <string>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/settings/settings.h"
#include "platform/settings/settings_backend.h"

namespace quenlor::platform {

namespace {

// '\n' is left out because ParseSettingsText splits at it before trimming; the '\r' of a CRLF line
// end goes as a trailing blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The root a ScopedMachineRoot of this thread names, if any.
thread_local const std::string* t_scoped_root = nullptr;

}  // namespace

// Stopping at one character keeps the file system root: "//" becomes "/", while "/r/" becomes
// "/r".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

const std::string* ScopedRoot() { return t_scoped_root; }

Settings UnreadSettings() {
  Settings s;
  s.problem = "settings could not be read";
  return s;
}

// With root "/r", "win/system32/" gives "/r/win/system32/"; a slash at the end stays for the
// caller to strip. An empty root leaves a relative value relative instead of turning it into an
// absolute path.
std::string UnderRoot(const std::string& root, std::string_view value) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  if (root.empty()) return std::string(value);
  return root + "/" + std::string(value);
}

// The thread's pointer is set to this object's own root_, not to the argument, so the caller's
// string need not outlive the scope. For an empty root the pointer stays as it was, and the
// destructor then puts back the same value.
ScopedMachineRoot::ScopedMachineRoot(const std::string& root)
    : root_(StripTrailingSlashes(root)), previous_(t_scoped_root) {
  if (!root_.empty()) t_scoped_root = &root_;
}

// Puts back the pointer seen at construction. Scopes that ended in another order could leave the
// thread pointing into a destroyed one.
ScopedMachineRoot::~ScopedMachineRoot() { t_scoped_root = previous_; }

bool MachineRootNamedByHost() { return t_scoped_root != nullptr; }

// The group bits are not looked at: 0640 passes, 0604 and 0602 do not.
bool SecretFileModeOk(unsigned mode) { return (mode & (S_IROTH | S_IWOTH)) == 0; }

bool ParseSettingsText(std::string_view text, Settings& settings, std::string* error) {
  // Taken before the byte order mark is cut off, so offsets include its three bytes.
  const char* const start = text.data();  // password_line counts from here
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string first_error;
  size_t line_number = 0;
  while (!text.empty() || line_number == 0) {
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto note = [&](const std::string& why) {
      settings.problems.push_back("line " + std::to_string(line_number) + ": " + why);
    };
    // Makes the parse return false but does not stop it: later lines are still applied and listed,
    // and only the first failure reaches `error`.
    auto fail = [&](const std::string& why) {
      note(why);
      if (first_error.empty()) first_error = settings.problems.back();
    };
    // A setting that is a whole number, 0 or more; `out` keeps its value
    // when the text is not one.
    auto whole_number = [&](std::string_view value, const char* setting, const char* unit, int& out) {
      // Parsed into a local first, so that a refused value such as -1 leaves `out` as the default
      // or an earlier line set it.
      int number = 0;
      if (ParseWhole(value, number) && number >= 0) {
        out = number;
      } else {
        fail(std::string(setting) + " must be a whole number of " + unit + ", not \"" + std::string(value) + "\"");
      }
    };
    // Only a line's first character can start a comment; a '#' or ';' further on belongs to the
    // value.
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      if (text.empty()) break;
      continue;
    }
    // The first '=' splits the line, so a password may itself contain one.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fail("not of the form Name = value");
    } else {
      std::string_view name = Trim(line.substr(0, eq));
      std::string_view value = Trim(line.substr(eq + 1));
      if (name.empty()) {
        fail("a setting without a name");
      } else if (EqualIgnoringAsciiCase(name, "DatabasePassword")) {
        // An empty value counts as set too: the state is kSet and the Secret is made from empty
        // text.
        settings.password_state = Settings::PasswordState::kSet;
        settings.database_password = std::make_shared<const Secret>(value);
        // `line` is a trimmed view into the caller's text, so the pointer difference is the byte
        // offset: two blanks before the name at the start of the text give offset 2.
        settings.password_line = Settings::LineSpan{static_cast<size_t>(line.data() - start), line.size()};
      } else if (EqualIgnoringAsciiCase(name, "AllowUnverifiedServer")) {
        if (EqualIgnoringAsciiCase(value, "yes")) {
          settings.allow_unverified_server = true;
        } else if (EqualIgnoringAsciiCase(value, "no")) {
          settings.allow_unverified_server = false;
        } else {
          fail("AllowUnverifiedServer must be yes or no");
        }
      } else if (EqualIgnoringAsciiCase(name, "CodePage")) {
        if (IsKnownCodePage(value)) {
          settings.code_page = value.empty() ? "UTF-8" : std::string(value);
        } else {
          fail("unknown code page \"" + std::string(value) + "\"");
        }
      } else if (EqualIgnoringAsciiCase(name, "ReadFrom")) {
        if (EqualIgnoringAsciiCase(value, "primary")) settings.read_from = Settings::ReadFrom::kPrimary;
        else if (EqualIgnoringAsciiCase(value, "standby")) settings.read_from = Settings::ReadFrom::kStandby;
        else if (EqualIgnoringAsciiCase(value, "any")) settings.read_from = Settings::ReadFrom::kAny;
        else fail("ReadFrom must be primary, standby or any, not \"" + std::string(value) + "\"");
      } else if (EqualIgnoringAsciiCase(name, "SystemDirectory")) {
        // Relative directories are joined to settings.root, so the caller must set the root before
        // parsing.
        if (value.empty()) fail("SystemDirectory is empty");
        else settings.system_directory = StripTrailingSlashes(UnderRoot(settings.root, value));
      } else if (EqualIgnoringAsciiCase(name, "Registry")) {
        if (value.empty()) fail("Registry is empty");
        else settings.registry_directory = StripTrailingSlashes(UnderRoot(settings.root, value));
      } else if (EqualIgnoringAsciiCase(name, "BusyTimeout")) {
        whole_number(value, "BusyTimeout", "milliseconds", settings.busy_timeout_ms);
      } else if (EqualIgnoringAsciiCase(name, "MinPasswordLength")) {
        whole_number(value, "MinPasswordLength", "characters", settings.min_password_length);
      } else {
        // Ignored, so that newer settings files stay readable; listed, so
        // that a misspelt name does not go unnoticed.
        note("unknown setting \"" + std::string(name) +
             "\" (known: DatabasePassword, CodePage, SystemDirectory, Registry, BusyTimeout, ReadFrom, "
             "MinPasswordLength, AllowUnverifiedServer)");
      }
    }
    if (text.empty()) break;
  }
  // Written on success too, which clears whatever an earlier call left there.
  if (error != nullptr) *error = first_error;
  return first_error.empty();
}

}  // namespace quenlor::platform
