// The running process, as the component and the engines need to know it.
//
// The component keeps process-wide state that a forked child must not reuse
// (pooled connections, buffered random draws, engine handles), so it needs
// the process's id cheaply and a way to run code around fork(). It also
// sizes its hashing workers by the CPUs it may run on, and registers itself
// under the path of the library it was loaded from.
//
// Backends: posix/ (fork handlers through pthread_atfork, the id cached and
// refreshed in a forked child, the affinity mask, the loader's record of the
// module); win32/ (no fork: registering handlers succeeds and they never
// run; the module through GetModuleHandleExW and GetModuleFileNameW). A
// system without fork() never calls fork handlers.
//
// All functions are thread-safe and keep no state a caller owns.
#ifndef QUENLOR_PLATFORM_PROCESS_PROCESS_H_
#define QUENLOR_PLATFORM_PROCESS_PROCESS_H_

#include <cstdint>
#include <string>

namespace quenlor::platform::process {

using ProcessId = int64_t;

// The id of the calling process. It is read on every statement (a
// connection or pooled handle made before a fork belongs to the parent), so
// it is kept in memory and refreshed in a forked child instead of asking the
// system each time.
ProcessId CurrentProcessId();

// Registers handlers that run around every fork() of the process: `prepare`
// in the forking thread before the fork, `parent` and `child` after it, on
// each side. Any of them may be null. Handlers cannot be unregistered, so
// they must stay valid for the life of the process. False when they could
// not be registered: the caller must then assume that a fork can happen
// unseen.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// How many CPUs this process may run on (its affinity, where the system has
// one); at least 1.
unsigned UsableCpuCount();

// The absolute path, with links resolved, of the loaded module (the program
// or a shared library) whose code or data holds `address`; empty when the
// loader cannot tell.
std::string ModulePath(const void* address);

// For a program about to read a secret: no core file or crash report of it,
// and (where the system offers it) no other process of the same user may
// attach to it or read its memory. False when the system refused.
bool KeepSecretsOutOfDumps();

}  // namespace quenlor::platform::process

#endif  // QUENLOR_PLATFORM_PROCESS_PROCESS_H_
