// Test support for the Windows build: what the tests need from the system
// itself (writing registry keys, changing a file's access list, starting
// processes), kept out of the test files so that those can include the
// platform headers, whose names are the system's.
#ifndef QUENLOR_TESTS_WINDOWS_WIN32_SUPPORT_H_
#define QUENLOR_TESTS_WINDOWS_WIN32_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::testing {

// A key name under HKEY_LOCAL_MACHINE that no other test process uses
// ("Software\QuenlorTest\<process id>-<n>").
std::string FreshTestKey();
// Creates HKEY_LOCAL_MACHINE\<key> as needed and sets a value of any type
// (`bytes` as stored). False on failure.
bool SetMachineValue(const std::string& key, const std::u16string& name, uint32_t type, const std::string& bytes);
// Removes HKEY_LOCAL_MACHINE\<key> and everything under it.
void DeleteMachineKey(const std::string& key);
// Adds to the file's access list an entry that allows Everyone to read it,
// or to read and write it.
bool GrantEveryone(const std::string& path, bool write);
// The system's ANSI code page.
unsigned SystemCodePage();
// Starts this test program once per value, each with the environment
// variable `variable` set to its value and the gtest filter `filter`, all
// suspended, then lets them run at the same moment; true when every one
// exits with 0.
bool RunSelfTogether(const std::string& filter, const std::string& variable, const std::vector<std::string>& values);

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_WINDOWS_WIN32_SUPPORT_H_
