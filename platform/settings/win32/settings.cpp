// Machine settings on Windows.
//
// The machine root is the folder of the settings file: the calling thread's
// ScopedMachineRoot, else %QUENLOR_ROOT%, else %ProgramData%\Quenlor. The
// file is quenlor.conf there, in the same syntax as elsewhere. The system
// directory and the registry are the machine's own, so SystemDirectory and
// Registry name nothing here; the code page defaults to the system code
// page, in which the system's narrow registry calls speak.
//
// Trust follows the files' security descriptors (platform/fs): the root
// and the settings file must be owned by SYSTEM, the Administrators group or
// the user the process runs as, and grant no write access to Everyone,
// Users, Authenticated Users or Interactive; a password is taken only from a
// file that they cannot read either. DatabasePassword may be stored
// protected with DPAPI in machine scope (protected_password.h); it is
// decrypted here into wiped storage.
//
// LoadSettings is on the path of every Users creation, and reading (two
// access lists, a decryption) costs milliseconds, so the result is cached,
// keyed by the root and by a stamp of the folder and of the file: identity,
// size, last-write and change time (which moves with the access list too).
// A stamp is used only once its file has been quiet for a while, so that a
// same-size rewrite within one clock tick cannot hide.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <dpapi.h>
#include <shlobj.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/codepage/win32/wide.h"
#include "platform/fs/fs.h"
#include "platform/secret/secret.h"
#include "platform/settings/environment.h"
#include "platform/settings/protected_password.h"
#include "platform/settings/settings.h"
#include "platform/settings/settings_backend.h"

namespace quenlor::platform {

namespace {

std::string ProgramDataFolder() {
  wchar_t* path = nullptr;
  std::string folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path != nullptr) {
    folder = WideToUtf8(path);
  }
  ::CoTaskMemFree(path);
  if (folder.empty()) folder = GetEnvironment("ProgramData").value_or("C:\\ProgramData");
  return folder;
}

std::string Join(const std::string& dir, const char* name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

std::string SystemDirectory() {
  wchar_t path[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(path, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::string() : WideToUtf8(path);
}

// Decrypts a "dpapi:<base64>" value into `out`; false when it is not valid
// base64 or this machine cannot decrypt it.
bool Unprotect(std::string_view stored, Secret& out) {
  const std::string_view text = stored.substr(kProtectedPasswordPrefix.size());
  std::string blob(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length > 0xFFFFFFFFu) {
    return false;
  }
  DATA_BLOB in{static_cast<DWORD>(length), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB plain{0, nullptr};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain)) {
    return false;
  }
  out = Secret(std::string_view(reinterpret_cast<const char*>(plain.pbData), plain.cbData));
  ::SecureZeroMemory(plain.pbData, plain.cbData);
  ::LocalFree(plain.pbData);
  return true;
}

// What the cache keys on for one file or folder (see the header paragraph).
struct Stamp {
  DWORD error = 0;  // the system's error when nothing could be read
  uint64_t volume = 0, index = 0, size = 0;
  int64_t write = 0, change = 0;
  bool operator==(const Stamp&) const = default;

  static Stamp Of(const std::string& path) {
    Stamp stamp;
    HANDLE handle = ::CreateFileW(Utf8ToWide(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      stamp.error = ::GetLastError();
      return stamp;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
      stamp.error = ::GetLastError();
      if (stamp.error == 0) stamp.error = ERROR_GEN_FAILURE;
    } else {
      stamp.volume = info.dwVolumeSerialNumber;
      stamp.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
      stamp.write = basic.LastWriteTime.QuadPart;
      stamp.change = basic.ChangeTime.QuadPart;
    }
    ::CloseHandle(handle);
    return stamp;
  }

  // True when what was read under this stamp may be reused while it stays
  // equal: nothing is there, or the last change is over 100 ms old.
  bool Quiet() const {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error != 0) return false;
    FILETIME now_time;
    ::GetSystemTimeAsFileTime(&now_time);
    const int64_t now = static_cast<int64_t>((static_cast<uint64_t>(now_time.dwHighDateTime) << 32) |
                                             now_time.dwLowDateTime);
    constexpr int64_t kQuiet = 100 * 10000;  // 100 ms in 100 ns units
    return now - std::max(write, change) > kQuiet;
  }
};

// What the settings are read from: the root and the stamps of the folder
// and of the file.
struct SettingsSource {
  std::string root;
  Stamp root_stamp, settings_stamp;
  bool operator==(const SettingsSource&) const = default;
};

SettingsCache<SettingsSource>& Cache() {
  static auto* cache = new SettingsCache<SettingsSource>;  // never destroyed: used at exit
  return *cache;
}

Settings ReadSettings(const std::string& root) {
  Settings s;
  s.root = root;
  s.settings_path = Join(root, "quenlor.conf");
  s.system_directory = SystemDirectory();
  s.registry_directory.clear();
  s.code_page = "CP" + std::to_string(::GetACP());

  const fs::Status root_trust = fs::CheckTrust(root);
  if (!root_trust.ok() && root_trust.code() != fs::Code::kNotFound) {
    s.lookup_refused = root_trust.message();
    return s;
  }
  fs::OpenFile file;
  fs::Status read = fs::OpenRegular(s.settings_path, fs::Links::kRefuse, file);
  if (read.ok()) read = fs::CheckTrust(s.settings_path, file.st);
  Secret bytes;
  if (read.ok()) read = fs::ReadAll(file, s.settings_path, kMaxSettingsFileBytes, bytes);
  if (!read.ok()) {
    if (read.code() != fs::Code::kNotFound) {
      s.settings_file_found = true;
      s.lookup_refused = read.message();
    }
    return s;
  }
  s.settings_file_found = true;
  std::string error;
  if (!ParseSettingsText(bytes.view(), s, &error)) s.problem = s.settings_path + ": " + error;
  if (s.password_state != Settings::PasswordState::kSet) return s;
  s.password_source = s.settings_path;
  const fs::Status secret_trust = fs::CheckTrust(s.settings_path, fs::kWritableByOthers | S_IROTH);
  if (!secret_trust.ok()) {
    s.password_state = Settings::PasswordState::kRefused;
    s.database_password.reset();
    s.problem = secret_trust.message() + "; the database password in it is not used";
    return s;
  }
  const std::string_view stored = s.DatabasePassword();
  if (stored.starts_with(kProtectedPasswordPrefix)) {
    Secret plain;
    if (!Unprotect(stored, plain)) {
      s.password_state = Settings::PasswordState::kRefused;
      s.database_password.reset();
      s.problem = s.settings_path +
                  ": the protected DatabasePassword cannot be decrypted on this machine (it was protected on "
                  "another machine, or is damaged)";
      return s;
    }
    s.database_password = std::make_shared<const Secret>(std::move(plain));
  }
  return s;
}

}  // namespace

std::string MachineRoot() {
  if (const std::string* scoped = ScopedRoot()) return *scoped;
  const std::optional<std::string> root = GetEnvironment("QUENLOR_ROOT");
  if (root && !root->empty()) return StripTrailingSlashes(*root);
  return Join(ProgramDataFolder(), "Quenlor");
}

bool MachineRootIs(std::string_view root) { return MachineRoot() == root; }

Settings LoadSettings() {
  return Cache().Load(
      [] {
        SettingsSource now;
        now.root = MachineRoot();
        now.root_stamp = Stamp::Of(now.root);
        now.settings_stamp = Stamp::Of(Join(now.root, "quenlor.conf"));
        return now;
      },
      [](const SettingsSource& source, bool& keep) {
        Settings s = ReadSettings(source.root);
        // Kept only when nothing moved while it was read, and both have been
        // quiet long enough.
        keep = source.root_stamp.Quiet() && source.settings_stamp.Quiet() &&
               Stamp::Of(source.root) == source.root_stamp &&
               Stamp::Of(Join(source.root, "quenlor.conf")) == source.settings_stamp;
        return s;
      });
}

bool SystemProtectsPasswords() { return true; }

std::optional<std::string> ProtectDatabasePassword(std::string_view password) {
  if (password.size() > 0xFFFFFFFFu) return std::nullopt;
  std::string copy(password);  // the system call takes a non-const buffer
  DATA_BLOB in{static_cast<DWORD>(copy.size()), reinterpret_cast<BYTE*>(copy.data())};
  DATA_BLOB out{0, nullptr};
  const BOOL protected_ok = ::CryptProtectData(&in, L"Quenlor database password", nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
  WipeString(copy);
  if (!protected_ok) return std::nullopt;
  std::string text(sodium_base64_ENCODED_LEN(out.cbData, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), out.pbData, out.cbData, sodium_base64_VARIANT_ORIGINAL);
  ::LocalFree(out.pbData);
  text.resize(text.size() - 1);  // the terminating NUL
  return std::string(kProtectedPasswordPrefix) + text;
}

}  // namespace quenlor::platform
