/* Quenlor.dll in a host that starts and ends threads all the time, as a
 * server of pages or a service with a thread pool does: each short thread
 * enters a single-threaded apartment, creates a Users object through the
 * library's class factory, logs an account in (on a PostgreSQL root, over
 * TLS) and ends. What the library keeps for a thread must go with the
 * thread, and what it keeps for the process must go when the host unloads
 * it, so that it can be loaded again as often as the host likes:
 *
 *   - after a warm-up, the process's heaps hold no more after many more
 *     threads than before them (a leak of a few hundred bytes a thread
 *     shows well above the slack allowed);
 *   - once every object is gone, DllCanUnloadNow says yes, the library
 *     really leaves the process on FreeLibrary (nothing pins it), and
 *     loads, uses and unloads again leave OpenSSL's global state and
 *     thread-local slots behind neither;
 *   - the process then exits cleanly (a crash at exit, in code of the
 *     unloaded library, shows as a failed exit status to the caller).
 *
 *   thread_exit_client DLL NAME PASSWORD RIGHT
 *     DLL is the library's path; NAME and PASSWORD an active account of the
 *     root that QUENLOR_ROOT and the machine's locator name, whose right is
 *     RIGHT.
 *
 * Prints what it measured; exit status 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <psapi.h>

#include "quenlor/quenlor_com.h"

/* Threads of the warm-up (the first login sets up what a process keeps
 * once: libraries' global state, caches, the heaps' own growth). */
enum { kWarmUpThreads = 4 };
/* Threads measured after the warm-up. */
enum { kMeasuredThreads = 24 };
/* Load, use and unload cycles after the first. */
enum { kReloads = 3 };
/* Threads of each reload cycle. */
enum { kThreadsPerReload = 2 };
/* What the heaps may grow by over the measured threads, in all: slack for
 * the heaps' own bookkeeping. What OpenSSL keeps for a thread (its error
 * queue, its random generators) comes to nearly a kilobyte, so a leak of
 * it passes this after a few threads. */
#define kThreadSlackBytes (8 * 1024)
/* What each reload cycle may leave on the heaps, and how many thread-local
 * slots. The library leaves about 80 KB a cycle that are not OpenSSL's (its
 * objects made once for the process and never destroyed), and the threads
 * library of the C++ runtime takes a slot at
 * each load that it never gives back; OpenSSL's global state left behind
 * would add about 190 KB and six slots a cycle. */
#define kReloadSlackBytes (160 * 1024)
enum { kReloadSlackSlots = 1 };

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)(void);

#include "../c_check.h"

static const wchar_t* g_dll_path;
static const char* g_name;
static const char* g_password;
static int32_t g_right;
static GetClassObjectFn g_get_class_object;

/* Bytes in use on every heap of the process. Taken while the process runs
 * no thread of its own but this one (the heaps are walked without their
 * locks: Wine leaves a heap locked by HeapLock locked after HeapWalk). */
static long long HeapBytesInUse(void) {
  HANDLE heaps[256];
  DWORD count = GetProcessHeaps(256, heaps);
  long long total = 0;
  DWORD i;
  if (count > 256) count = 256;
  for (i = 0; i < count; ++i) {
    PROCESS_HEAP_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    }
  }
  return total;
}

/* How many thread-local slots are free: fewer when slots are taken and
 * never given back. */
static int FreeTlsSlots(void) {
  static DWORD slots[4096];
  int n = 0, i;
  while (n < 4096 && (slots[n] = TlsAlloc()) != TLS_OUT_OF_INDEXES) ++n;
  for (i = 0; i < n; ++i) TlsFree(slots[i]);
  return n;
}

static BSTR Utf8Bstr(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
  BSTR b;
  if (n <= 0) return NULL;
  b = SysAllocStringLen(NULL, (UINT)(n - 1));
  if (b != NULL) MultiByteToWideChar(CP_UTF8, 0, text, -1, b, n);
  return b;
}

/* One host thread: an apartment of its own, one object, one login. */
static DWORD WINAPI LoginThread(void* unused) {
  IClassFactory* factory = NULL;
  _Users* users = NULL;
  HRESULT hr;
  int32_t right = -12345;
  (void)unused;
  if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) return 1;
  hr = g_get_class_object(&CLSID_Users, &IID_IClassFactory, (void**)&factory);
  if (SUCCEEDED(hr)) hr = factory->lpVtbl->CreateInstance(factory, NULL, &IID__Users, (void**)&users);
  if (SUCCEEDED(hr)) {
    BSTR name = Utf8Bstr(g_name), password = Utf8Bstr(g_password);
    hr = users->lpVtbl->CheckUser(users, name, password, &right);
    SysFreeString(name);
    SysFreeString(password);
  }
  if (users != NULL) users->lpVtbl->Release(users);
  if (factory != NULL) factory->lpVtbl->Release(factory);
  CoUninitialize();
  return hr == S_OK && right == g_right ? 0 : 2;
}

/* Runs `count` login threads one after the other; false when one failed. */
static int RunThreads(int count) {
  int i;
  for (i = 0; i < count; ++i) {
    DWORD status = 99;
    HANDLE thread = CreateThread(NULL, 0, LoginThread, NULL, 0, NULL);
    if (thread == NULL) return 0;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &status);
    CloseHandle(thread);
    if (status != 0) {
      fprintf(stderr, "a login thread failed (status %lu)\n", (unsigned long)status);
      return 0;
    }
  }
  return 1;
}

static HMODULE Load(void) {
  HMODULE dll = LoadLibraryW(g_dll_path);
  g_get_class_object = dll != NULL ? (GetClassObjectFn)(void (*)(void))GetProcAddress(dll, "DllGetClassObject") : NULL;
  return g_get_class_object != NULL ? dll : NULL;
}

/* Unloads the library as a host does once it may; false when it would not
 * go or stayed in the process. */
static int Unload(HMODULE dll) {
  CanUnloadNowFn can_unload = (CanUnloadNowFn)(void (*)(void))GetProcAddress(dll, "DllCanUnloadNow");
  HMODULE still;
  CHECK(can_unload != NULL && can_unload() == S_OK, "DllCanUnloadNow does not allow the unload");
  FreeLibrary(dll);
  g_get_class_object = NULL;
  still = GetModuleHandleW(g_dll_path);
  CHECK(still == NULL, "the library stays loaded after FreeLibrary");
  return still == NULL;
}

int main(int argc, char** argv) {
  static wchar_t path[MAX_PATH];
  HMODULE dll;
  long long before, after, first_unloaded, last_unloaded;
  int first_slots, last_slots;
  int i;
  if (argc != 5 || MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, MAX_PATH) == 0) {
    fprintf(stderr, "usage: thread_exit_client DLL NAME PASSWORD RIGHT\n");
    return 2;
  }
  g_dll_path = path;
  g_name = argv[2];
  g_password = argv[3];
  g_right = (int32_t)atoi(argv[4]);

  dll = Load();
  if (dll == NULL) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  if (!RunThreads(kWarmUpThreads)) return 1;
  before = HeapBytesInUse();
  if (!RunThreads(kMeasuredThreads)) return 1;
  after = HeapBytesInUse();
  printf("heap after %d threads: %+lld bytes (%lld a thread)\n", kMeasuredThreads, after - before,
         (after - before) / kMeasuredThreads);
  CHECK(after - before < kThreadSlackBytes, "the heaps grew by %lld bytes over %d threads",
        after - before, kMeasuredThreads);

  if (!Unload(dll)) return 1;
  first_unloaded = HeapBytesInUse();
  first_slots = FreeTlsSlots();
  for (i = 0; i < kReloads; ++i) {
    dll = Load();
    if (dll == NULL) {
      fprintf(stderr, "cannot load %s again\n", argv[1]);
      return 1;
    }
    if (!RunThreads(kThreadsPerReload) || !Unload(dll)) return 1;
  }
  last_unloaded = HeapBytesInUse();
  last_slots = FreeTlsSlots();
  printf("heap after %d reloads: %+lld bytes; free thread-local slots %d, then %d\n", kReloads,
         last_unloaded - first_unloaded, first_slots, last_slots);
  CHECK(last_unloaded - first_unloaded < kReloads * kReloadSlackBytes,
        "the heaps grew by %lld bytes over %d reloads", last_unloaded - first_unloaded, kReloads);
  CHECK(first_slots - last_slots <= kReloads * kReloadSlackSlots, "reloads took %d thread-local slots for good",
        first_slots - last_slots);

  printf("thread exit: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
