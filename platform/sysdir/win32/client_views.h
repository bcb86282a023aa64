// Where the clients of each bitness look on this Windows machine.
//
// On 64-bit Windows a 64-bit client reads the locator in System32 and the
// registry's 64-bit view; a 32-bit client reads it in SysWOW64 (the system
// redirects its System32 there) and the registry's 32-bit view (what the
// 64-bit view shows under Software\WOW6432Node). 32-bit Windows has one
// system folder and one view, for its 32-bit clients.
//
// `quenlor init` writes into every view, `quenlor doctor` walks each.
// ClientViews is thread-safe; a ScopedClientView changes only its thread.
#ifndef QUENLOR_PLATFORM_SYSDIR_WIN32_CLIENT_VIEWS_H_
#define QUENLOR_PLATFORM_SYSDIR_WIN32_CLIENT_VIEWS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::platform::win32 {

struct ClientView {
  int bits = 0;               // 64 or 32: the clients that see this view
  std::string system_folder;  // UTF-8: their system folder, as this process reaches it
  std::string shown_folder;   // UTF-8: the same folder by its own name (System32 or SysWOW64)
  // KEY_WOW64_64KEY or KEY_WOW64_32KEY for the registry calls; 0 where
  // the machine has a single view.
  uint32_t registry_flag = 0;
};

// 64-bit clients first. A 32-bit process reaches the 64-bit clients' System32
// through the Sysnative alias, which the redirector leaves alone. A 64-bit
// Windows without SysWOW64 (no 32-bit subsystem) has the 64-bit view only.
// Empty when the system names no system folder.
std::vector<ClientView> ClientViews();

// True on 64-bit Windows, whatever the bitness of this process.
bool Is64BitWindows();

// While one lives, this thread's narrow GetSystemDirectoryA
// (platform/sysdir/sysdir.h) gives `view`'s system folder and its
// RegOpenKeyExA (platform/registry/registry.h) opens keys in `view`'s
// registry view: the component's own lookup then runs as a client of that
// bitness would see it. `view` must outlive the guard. Not copyable.
class ScopedClientView {
 public:
  explicit ScopedClientView(const ClientView& view);
  ~ScopedClientView();
  ScopedClientView(const ScopedClientView&) = delete;
  ScopedClientView& operator=(const ScopedClientView&) = delete;

 private:
  const ClientView* previous_;
};

// The view of this thread's innermost ScopedClientView, or null.
const ClientView* CurrentClientView();

}  // namespace quenlor::platform::win32

#endif  // QUENLOR_PLATFORM_SYSDIR_WIN32_CLIENT_VIEWS_H_
