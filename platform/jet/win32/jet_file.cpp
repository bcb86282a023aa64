// Reading a Jet table through libmdb in a child process on Windows (the
// records it sends and their reading: jet_reader.h).
//
// The child is this same program, started again with kReaderCommand and
// confined before it runs a single instruction of its own: it is created
// suspended with a restricted token (every privilege but change-notify
// removed, the Administrators group for deny only, low integrity, so that it
// can change nothing of the user's), put in a job object that kills it when
// the parent lets go of the job, allows it no second process, bounds its
// memory and CPU time and keeps it off the desktop, the clipboard and other
// processes' windows, and only then resumed. It inherits two handles and no
// other: the pipe it writes to and a read-only handle on the file, and has
// no standard handles. The parent gives it at most kReaderSeconds before it
// ends the job.
//
// The child reads the file itself, not the parent's memory: for a view that
// MapFile made, through a second handle on the same file; for bytes from
// elsewhere (tests, generated files), through a temporary file that is
// deleted when the last handle on it closes.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage/win32/wide.h"
#include "platform/coding/coding.h"
#include "platform/fs/fs.h"
#include "platform/jet/jet_file.h"
#include "platform/jet/jet_reader.h"
#include "platform/random/random.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

namespace {

using reader::kConfinementFailed;
using reader::kReaderSeconds;

std::string SystemError(DWORD error) { return "system error " + std::to_string(error); }

[[noreturn]] void RaiseNotConfined(const std::string& step, DWORD error) {
  RaiseJetError("the reader of the legacy file could not be confined (" + step + ": " + SystemError(error) +
        "); nothing was read");
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;
Handle Take(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// The file behind each view that MapFile made, so that the reader gets the
// file itself.
struct View {
  size_t size = 0;
  HANDLE file = nullptr;
};
std::mutex& ViewsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<const char*, View>& Views() {
  static std::map<const char*, View> views;
  return views;
}

// ---- the child ----------------------------------------------------------------

// The stream the child's fmemopen hands to the library (see fmemopen below).
FILE* g_reader_stream = nullptr;
size_t g_reader_size = 0;

// Writes a record whole; a broken pipe ends the child.
void Send(HANDLE pipe, std::string_view record) {
  while (!record.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(record.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(pipe, record.data(), chunk, &written, nullptr) || written == 0) ::_exit(reader::kSendFailed);
    record.remove_prefix(written);
  }
}

HANDLE HandleArgument(const wchar_t* text) {
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text, &end, 16);
  if (end == text || *end != L'\0' || value == 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

bool DecodeHex(std::wstring_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = platform::HexDigitValue(hex[i]);
    const int low = platform::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// kReaderCommand <pipe handle> <file handle> <table name, UTF-8 in hex>,
// handles in hex. What the parent did not set up ends the child with
// kConfinementFailed before the library sees a byte.
int RunReader(int argc, wchar_t** argv) {
  // No dialog for a crash or a missing drive: the job ends the process.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  if (argc != 5) return kConfinementFailed;
  HANDLE pipe = HandleArgument(argv[2]);
  HANDLE file = HandleArgument(argv[3]);
  std::string table_name;
  if (pipe == nullptr || file == nullptr || !DecodeHex(argv[4], table_name)) return kConfinementFailed;
  BOOL in_job = FALSE;
  LARGE_INTEGER size{};
  if (::GetFileType(pipe) != FILE_TYPE_PIPE || ::GetFileType(file) != FILE_TYPE_DISK ||
      !::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job || !::GetFileSizeEx(file, &size) ||
      size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
    return kConfinementFailed;
  }
  // The library's settings come from the environment; none of them may
  // change what it reads.
  for (const char* name : {"MDBPATH", "MDBICONV", "MDB_ICONV", "MDB_JET3_CHARSET", "MDBOPTS"}) {
    ::_putenv_s(name, "");
    ::SetEnvironmentVariableA(name, nullptr);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  FILE* stream = fd < 0 ? nullptr : ::_fdopen(fd, "rb");
  if (stream == nullptr) return kConfinementFailed;
  g_reader_stream = stream;
  g_reader_size = static_cast<size_t>(size.QuadPart);

  MdbHandle* mdb = mdb_open_buffer(nullptr, g_reader_size, MDB_NOFLAGS);
  if (mdb == nullptr) {
    Send(pipe, reader::Record('E', "the library does not accept the file as a Jet database"));
    return reader::kLibraryFailed;
  }
  return reader::ServeTable(mdb, table_name, [pipe](std::string_view record) { Send(pipe, record); });
}

// ---- the parent ---------------------------------------------------------------

// A read-only handle on `file` that a child may inherit: the mapped file's
// own when `file` is a view of MapFile, else a temporary copy's.
Handle FileForReader(std::string_view file) {
  HANDLE source = nullptr;
  {
    std::lock_guard<std::mutex> lock(ViewsMutex());
    const auto it = Views().find(file.data());
    if (it != Views().end() && it->second.size == file.size()) source = it->second.file;
    HANDLE copy = nullptr;
    if (source != nullptr &&
        !::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, GENERIC_READ, TRUE, 0)) {
      RaiseJetError("cannot hand the legacy file to its reader: " + SystemError(::GetLastError()));
    }
    if (copy != nullptr) return Take(copy);
  }
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) RaiseJetError("cannot find the folder for temporary files: " + SystemError(::GetLastError()));
  unsigned char random[8];
  if (!platform::SystemRandom(random, sizeof random)) RaiseJetError("the system's random generator failed");
  std::string name = "quenlor-legacy-";
  for (unsigned char byte : random) platform::AppendHexByte(name, byte);
  const std::wstring path = std::wstring(directory) + platform::Utf8ToWide(name + ".tmp");
  Handle temp = Take(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                   nullptr));
  if (!temp) RaiseJetError("cannot make a temporary copy of the legacy file: " + SystemError(::GetLastError()));
  for (std::string_view left = file; !left.empty();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 24));
    DWORD written = 0;
    if (!::WriteFile(temp.get(), left.data(), chunk, &written, nullptr) || written == 0) {
      RaiseJetError("cannot make a temporary copy of the legacy file: " + SystemError(::GetLastError()));
    }
    left.remove_prefix(written);
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), temp.get(), ::GetCurrentProcess(), &copy, GENERIC_READ, TRUE, 0)) {
    RaiseJetError("cannot hand the legacy file to its reader: " + SystemError(::GetLastError()));
  }
  return Take(copy);
}

// The job the reader runs in.
Handle ReaderJob() {
  Handle job = Take(::CreateJobObjectW(nullptr, nullptr));
  if (!job) RaiseNotConfined("job object", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                            JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                            JOB_OBJECT_LIMIT_PROCESS_TIME;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = LONGLONG{kReaderCpuSeconds} * 10'000'000;
  limits.ProcessMemoryLimit = kReaderMemoryBytes;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    RaiseNotConfined("job limits", ::GetLastError());
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
    RaiseNotConfined("job interface limits", ::GetLastError());
  }
  return job;
}

// The caller's token, restricted: no privileges, Administrators for deny
// only, low integrity.
Handle ReaderToken() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(),
                          TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &raw)) {
    RaiseNotConfined("the process token", ::GetLastError());
  }
  Handle own = Take(raw);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE low[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  DWORD low_size = sizeof low;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) ||
      !::CreateWellKnownSid(WinLowLabelSid, nullptr, low, &low_size)) {
    RaiseNotConfined("well-known groups", ::GetLastError());
  }
  SID_AND_ATTRIBUTES deny_only{admins, 0};
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0, nullptr, 0, nullptr,
                               &restricted)) {
    RaiseNotConfined("restricted token", ::GetLastError());
  }
  Handle token = Take(restricted);
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = low;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label, sizeof label + ::GetLengthSid(low))) {
    RaiseNotConfined("low integrity", ::GetLastError());
  }
  return token;
}

std::wstring ThisProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) RaiseJetError("cannot start the reader: " + SystemError(::GetLastError()));
  path.resize(n);
  return path;
}

std::wstring HexHandle(HANDLE h) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  return text;
}

std::string ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "an access violation";
    case EXCEPTION_STACK_OVERFLOW: return "a stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "a division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "an illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "a page that could not be read";
    case STATUS_NO_MEMORY: return "no memory";
    default: return "an exception";
  }
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, nullptr)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    {
      std::lock_guard<std::mutex> lock(ViewsMutex());
      Views().erase(data_);
    }
    ::UnmapViewOfFile(data_);
  }
  if (file_ != nullptr) ::CloseHandle(static_cast<HANDLE>(file_));
}

MappedFile MapFile(const std::string& path) {
  const platform::fs::OpenFile file = OpenFileToMap(path);
  MappedFile mapped;
  mapped.size_ = static_cast<size_t>(file.st.st_size);
  if (mapped.size_ == 0) return mapped;
  const auto os = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd.get()));
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), os, ::GetCurrentProcess(), &own, GENERIC_READ, FALSE, 0)) {
    RaiseJetError(path + ": cannot be mapped: " + SystemError(::GetLastError()));
  }
  mapped.file_ = own;
  Handle section = Take(::CreateFileMappingW(own, nullptr, PAGE_READONLY, 0, 0, nullptr));
  void* data = section ? ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, mapped.size_) : nullptr;
  if (data == nullptr) RaiseJetError(path + ": cannot be mapped: " + SystemError(::GetLastError()));
  mapped.data_ = static_cast<const char*>(data);
  std::lock_guard<std::mutex> lock(ViewsMutex());
  Views()[mapped.data_] = View{mapped.size_, own};
  return mapped;
}

void ServeReaderIfAsked() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return;
  if (argc < 2 || std::wcscmp(argv[1], kReaderCommand) != 0) {
    ::LocalFree(argv);
    return;
  }
  const int status = RunReader(argc, argv);
  std::fflush(nullptr);
  ::_exit(status);
}

Table ReadJetTable(std::string_view file, std::string_view table_name) {
  Table table;
  table.header = ReadHeader(file);

  Handle file_handle = FileForReader(file);
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, nullptr, 0)) {
    RaiseJetError("cannot start the reader: " + SystemError(::GetLastError()));
  }
  Handle pipe_read = Take(read_raw);
  Handle pipe_write = Take(write_raw);
  if (!::SetHandleInformation(pipe_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    RaiseJetError("cannot start the reader: " + SystemError(::GetLastError()));
  }
  Handle job = ReaderJob();
  Handle token = ReaderToken();

  // Only these two handles are inherited, whatever else is inheritable.
  HANDLE inherited[2] = {pipe_write.get(), file_handle.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    RaiseNotConfined("handle list", ::GetLastError());
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> list_owner(
      list, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    RaiseNotConfined("handle list", ::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none: the library's warnings go nowhere
  startup.lpAttributeList = list;

  std::string name_hex;
  for (unsigned char c : table_name) platform::AppendHexByte(name_hex, c);
  const std::wstring program = ThisProgram();
  std::wstring command = L"\"" + program + L"\" " + kReaderCommand + L" " + HexHandle(pipe_write.get()) + L" " +
                         HexHandle(file_handle.get()) + L" " + platform::Utf8ToWide(name_hex);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessAsUserW(token.get(), program.c_str(), command.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                              &startup.StartupInfo, &process)) {
    RaiseJetError("cannot start the reader: " + SystemError(::GetLastError()));
  }
  Handle child = Take(process.hProcess);
  Handle thread = Take(process.hThread);
  if (!::AssignProcessToJobObject(job.get(), child.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(child.get(), kConfinementFailed);
    RaiseNotConfined("job object", error);
  }
  pipe_write.reset();
  file_handle.reset();
  ::ResumeThread(thread.get());
  thread.reset();

  // Wall-clock time too: a reader blocked on nothing still ends.
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    if (::WaitForSingleObject(child.get(), kReaderSeconds * 1000) == WAIT_TIMEOUT) {
      timed_out = true;
      ::TerminateJobObject(job.get(), 1);
    }
  });
  std::string answer;
  std::string read_error;
  const size_t limit = reader::AnswerLimit(file.size());
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe_read.get(), buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE) read_error = "cannot read from the reader of the legacy file: " + SystemError(error);
      break;
    }
    if (n == 0) break;
    answer.append(buffer, n);
    if (answer.size() > limit) {
      read_error = "the reader of the legacy file sent more than the file holds";
      break;
    }
  }
  if (!read_error.empty()) ::TerminateJobObject(job.get(), 1);
  ::WaitForSingleObject(child.get(), INFINITE);
  watchdog.join();
  if (!read_error.empty()) RaiseJetError(read_error);

  DWORD code = 0;
  ::GetExitCodeProcess(child.get(), &code);
  reader::Ending ending;
  if (timed_out) {
    ending.stopped = "(no end after " + std::to_string(kReaderSeconds) + " s)";
  } else if (code == ERROR_NOT_ENOUGH_QUOTA) {
    // How the job ends a process that used up its CPU time.
    ending.stopped = "(more than " + std::to_string(kReaderCpuSeconds) + " s of CPU time)";
  } else if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    ending.stopped = std::string("on exception ") + hex + " (" + ExceptionName(code) + ")";
  } else {
    ending.exit_status = static_cast<long>(code);
  }
  reader::AcceptAnswer(answer, ending, table_name, table);
  return table;
}

}  // namespace quenlor::jet

// The library opens a file by a narrow path through fopen, or from memory
// through fmemopen, which the Windows C runtime does not have (its build
// declares it: scripts/windows-deps). The reader defines it for its one use,
// a read-only stream over the file the parent handed it: the "buffer" is that
// file, named by a null pointer and the file's size. Anything else fails.
extern "C" FILE* fmemopen(void* buffer, size_t size, const char* mode) {
  using quenlor::jet::g_reader_size;
  using quenlor::jet::g_reader_stream;
  if (buffer != nullptr || g_reader_stream == nullptr || size != g_reader_size || std::strcmp(mode, "r") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return std::exchange(g_reader_stream, nullptr);
}
