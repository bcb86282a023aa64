// Test support for the Windows build (see win32_support.h).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>

#include "platform/codepage/win32/wide.h"
#include "tests/windows/win32_support.h"

namespace quenlor::testing {

using platform::Utf8ToWide;

// The process id keeps test programs that run at the same time apart, and the counter keeps the
// keys of one process apart: process 4120 gets "4120-1", then "4120-2". Only the name is made
// here; SetMachineValue creates the key.
std::string FreshTestKey() {
  static std::atomic<int> counter{0};
  return "Software\\QuenlorTest\\" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// The bytes reach the registry unchanged, so for a string type the caller must include the
// two-byte UTF-16 terminator.
bool SetMachineValue(const std::string& key, const std::u16string& name, uint32_t type, const std::string& bytes) {
  HKEY handle = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // Copying unit by unit is enough because wchar_t has 16 bits on Windows. An empty name addresses
  // the key's default value.
  const std::wstring value_name(name.begin(), name.end());
  const LONG rc = ::RegSetValueExW(handle, value_name.c_str(), 0, type,
                                   reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  ::RegCloseKey(handle);
  return rc == ERROR_SUCCESS;
}

void DeleteMachineKey(const std::string& key) { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str()); }

bool GrantEveryone(const std::string& path, bool write) {
  std::wstring wide = Utf8ToWide(path);
  // Points into `descriptor`, so it has to be read before that is freed and is not freed by
  // itself.
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  PSID everyone = nullptr;
  ::ConvertStringSidToSidW(L"S-1-1-0", &everyone);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = write ? (FILE_GENERIC_READ | FILE_GENERIC_WRITE) : FILE_GENERIC_READ;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL new_dacl = nullptr;
  // The new list is the old one with the entry merged in, so the existing grants stay. If the
  // merge fails, && leaves the file's list untouched.
  bool ok = ::SetEntriesInAclW(1, &access, old_dacl, &new_dacl) == ERROR_SUCCESS &&
            ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    new_dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(new_dacl);
  ::LocalFree(everyone);
  ::LocalFree(descriptor);
  return ok;
}

unsigned SystemCodePage() { return ::GetACP(); }

bool RunSelfTogether(const std::string& filter, const std::string& variable, const std::vector<std::string>& values) {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  // A path that does not fit is cut and reported as the full buffer size, 261, which is over
  // MAX_PATH (260).
  if (n == 0 || n > MAX_PATH) return false;
  std::vector<PROCESS_INFORMATION> started;
  bool ok = true;
  for (const std::string& value : values) {
    // The child copies the environment when it is created, so setting the variable before each
    // start gives each child its own value. CreateProcessW may write into the command line, hence
    // the modifiable string.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + Utf8ToWide(filter);
    ::SetEnvironmentVariableW(Utf8ToWide(variable).c_str(), Utf8ToWide(value).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &process)) {
      ok = false;
      break;
    }
    started.push_back(process);
  }
  ::SetEnvironmentVariableW(Utf8ToWide(variable).c_str(), nullptr);
  // Runs after a failed start too, since the children already created would otherwise stay
  // suspended.
  for (const PROCESS_INFORMATION& process : started) ::ResumeThread(process.hThread);
  for (const PROCESS_INFORMATION& process : started) {
    DWORD code = 1;
    // `ok` stands last so that each child is waited for, up to two minutes, even when an earlier
    // one failed.
    ok = ::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0 &&
         ::GetExitCodeProcess(process.hProcess, &code) && code == 0 && ok;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  return ok && !started.empty();
}

}  // namespace quenlor::testing
