// The library's entry point for the loader's notifications: what a thread
// leaves behind when it ends. Hosts of the server start and end threads all
// the time (each request of a server of pages, each worker of a pool), so
// whatever a thread that once logged in here leaves would pile up for the
// life of the process.
#include <windows.h>

#include <cstdlib>
#include <cxxabi.h>
#include <openssl/crypto.h>

namespace {

// The C++ runtime (linked into this library) runs the destructors of a
// thread's thread_local objects from one thread-key destructor of the
// threads library, and the compiler's emulated thread-local storage frees
// those objects' memory from another; the threads library runs them in the
// order the keys were made. The storage's key is made at the first access
// to a thread_local, just before the first destructor is registered, so at
// each thread's end the destructors would run on freed memory and corrupt
// the heap (the next allocation then crashes or waits forever on the heap's
// lock). Registering one thread-exit call before anything touches a
// thread_local makes the destructors' key the older one, and the memory is
// freed after them. The call registered does nothing: GetCurrentThreadId,
// of the system (a function of this library would keep the library loaded
// for as long as the loading thread lives). It takes no argument, so the
// 32-bit runtime's calling convention for destructors (the object in a
// register) calls it safely too.
template <typename Registration>
struct FirstParameter;
template <typename R, typename P, typename... Rest>
struct FirstParameter<R (*)(P, Rest...) noexcept> {
  using type = P;
};
template <typename R, typename P, typename... Rest>
struct FirstParameter<R (*)(P, Rest...)> {
  using type = P;
};

void OrderThreadExitKeys() {
  // (The runtime's own type for the call, with its calling convention.)
  using ThreadExitCall = FirstParameter<decltype(&__cxxabiv1::__cxa_thread_atexit)>::type;
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC nothing = kernel != nullptr ? GetProcAddress(kernel, "GetCurrentThreadId") : nullptr;
  if (nothing != nullptr) {
    __cxxabiv1::__cxa_thread_atexit(reinterpret_cast<ThreadExitCall>(reinterpret_cast<void (*)()>(nothing)),
                                    nullptr, nullptr);
  }
}

// True once the loader tells this library that the process is exiting.
bool g_process_exiting = false;

// OpenSSL registers its clean-up, when first used, with the C runtime's
// _onexit, which for a library on the system's C runtime is the process's
// exit list, not the library's: an unload would leave OpenSSL's global
// state and thread-local slots behind, and the process's exit would then
// call into the unloaded library and crash. OpenSSL is set up here without
// that handler (only its base: locks and its thread-local slots), and its
// clean-up goes on this library's own exit list, which the runtime runs
// after this entry point's DLL_PROCESS_DETACH, and after the destructors
// of the objects made after it (which may close connections).
// On an unload (FreeLibrary, after DllCanUnloadNow) it frees everything, so
// that the library loads again cleanly; at the process's exit it does
// nothing: the system frees everything, and the other threads have been
// stopped anywhere, perhaps holding one of OpenSSL's locks.
void CleanUpOpenSsl() {
  if (!g_process_exiting) OPENSSL_cleanup();
}

void StartOpenSsl() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1) std::atexit(CleanUpOpenSsl);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      OrderThreadExitKeys();
      StartOpenSsl();
      break;
    case DLL_THREAD_DETACH:
      // OpenSSL (under libpq, for the PostgreSQL engine) is linked into
      // this library rather than loaded as a DLL of its own, and keeps
      // state for every thread that uses it: its error queue, its random
      // generators, its list of what to free at the thread's end. Windows
      // runs no destructor for a thread-local slot, so OpenSSL's own DLL
      // frees that state in its entry point; linked in, it leaves the call
      // to the module that holds it. (A thread that never used OpenSSL, or
      // ends before it is set up or after it is cleaned up, costs a check.)
      OPENSSL_thread_stop();
      break;
    case DLL_PROCESS_DETACH:
      // (A null `reserved` means an unload; otherwise the process exits.)
      g_process_exiting = reserved != nullptr;
      break;
    default:
      break;
  }
  return TRUE;
}
