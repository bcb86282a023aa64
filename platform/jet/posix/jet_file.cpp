// Reading a Jet table through libmdb, in a forked child process (the
// records it sends and their reading: jet_reader.h).
#include "platform/jet/jet_file.h"

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <mdbtools.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/jet/jet_reader.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

namespace {

using reader::kConfinementFailed;
using reader::kReaderSeconds;

// ---- the child ----------------------------------------------------------------

// Writes a record whole; a broken pipe ends the child.
void Send(int fd, std::string_view record) {
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(reader::kSendFailed);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whom the reader runs as when its parent is root.
struct Unprivileged {
  uid_t uid = 65534;
  gid_t gid = 65534;
};

// Looked up in the parent: name lookups may need what a forked child of a
// threaded process must not touch.
Unprivileged UnprivilegedUser() {
  Unprivileged user;
  char buffer[4096];
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_uid != 0) {
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
  }
  return user;
}

// The address space the child has now (what it inherited, the mapped file
// included), in bytes; 0 when it cannot be told.
size_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Narrows the child to what reading needs, before the library sees a byte
// of the file: its standard descriptors on /dev/null (the library writes
// warnings of its own, which mean nothing to the administrator), the pipe as
// descriptor 3 and nothing else open, bounded memory and CPU time, no core
// dump, no new privileges, and no root. Returns the pipe's descriptor; a
// step the system refuses ends the child with kConfinementFailed.
int Confine(int fd, const Unprivileged& user) {
  const int pipe_fd = ::fcntl(fd, F_DUPFD, 3);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (pipe_fd < 0 || null_fd < 0) ::_exit(kConfinementFailed);
  for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(null_fd, standard) < 0) ::_exit(kConfinementFailed);
  }
  if (pipe_fd != 3 && ::dup2(pipe_fd, 3) < 0) ::_exit(kConfinementFailed);
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (long i = 4, n = ::sysconf(_SC_OPEN_MAX); i < n; ++i) ::close(static_cast<int>(i));
  }
  for (const char* name : {"MDBPATH", "MDBICONV", "MDB_ICONV", "MDB_JET3_CHARSET", "MDBOPTS"}) ::unsetenv(name);

  const size_t in_use = AddressSpaceInUse();
  const rlimit memory{in_use + kReaderMemoryBytes, in_use + kReaderMemoryBytes};
  const rlimit cpu{kReaderCpuSeconds, kReaderCpuSeconds + 1};
  const rlimit none{0, 0};
  if ((in_use != 0 && ::setrlimit(RLIMIT_AS, &memory) != 0) || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
      ::setrlimit(RLIMIT_CORE, &none) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    ::_exit(kConfinementFailed);
  }
  if (::geteuid() == 0 || ::getuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0 || ::geteuid() == 0 || ::getuid() == 0) {
      ::_exit(kConfinementFailed);
    }
  }
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Wall-clock time too: a reader blocked on nothing still ends.
  ::alarm(kReaderSeconds);
  return 3;
}

[[noreturn]] void RunChild(int pipe_fd, std::string_view file, std::string_view table_name,
                           const Unprivileged& user) {
  const int fd = Confine(pipe_fd, user);

  // Opened read-only: the library never writes through the pointer, and
  // the child's pages are its own copies of the parent's anyway.
  MdbHandle* mdb = mdb_open_buffer(const_cast<char*>(file.data()), file.size(), MDB_NOFLAGS);
  if (mdb == nullptr) {
    Send(fd, reader::Record('E', "the library does not accept the file as a Jet database"));
    ::_exit(reader::kLibraryFailed);
  }
  // Converters of our own: names are all the library converts for us.
  mdb_iconv_close(mdb);
  const bool jet3 = mdb->f->jet_version == MDB_VER_JET3;
  mdb->iconv_in = ::iconv_open("UTF-8", jet3 ? "CP1252" : "UCS-2LE");
  mdb->iconv_out = ::iconv_open(jet3 ? "CP1252" : "UCS-2LE", "UTF-8");

  ::_exit(reader::ServeTable(mdb, table_name, [fd](std::string_view record) { Send(fd, record); }));
}

// ---- the parent ---------------------------------------------------------------

std::string ReadAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseJetError(std::string("cannot read from the reader of the legacy file: ") + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) RaiseJetError("the reader of the legacy file sent more than the file holds");
  }
  return out;
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

MappedFile MapFile(const std::string& path) {
  const platform::fs::OpenFile file = OpenFileToMap(path);
  MappedFile mapped;
  mapped.size_ = static_cast<size_t>(file.st.st_size);
  if (mapped.size_ == 0) return mapped;
  void* data = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, file.fd.get(), 0);
  if (data == MAP_FAILED) RaiseJetError(path + ": cannot be mapped: " + std::strerror(errno));
  mapped.data_ = static_cast<const char*>(data);
  return mapped;
}

Table ReadJetTable(std::string_view file, std::string_view table_name) {
  Table table;
  table.header = ReadHeader(file);

  const Unprivileged user = UnprivilegedUser();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) RaiseJetError(std::string("cannot start the reader: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    RaiseJetError(std::string("cannot start the reader: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(fds[1], file, table_name, user);
  }
  ::close(fds[1]);
  std::string answer;
  std::string read_error;
  try {
    answer = ReadAll(fds[0], reader::AnswerLimit(file.size()));
  } catch (const Error& e) {
    read_error = e.what();
    ::kill(pid, SIGKILL);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_error.empty()) RaiseJetError(read_error);

  reader::Ending ending;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ending.stopped = "on signal " + std::to_string(sig) + " (" +
                     (sig == SIGALRM   ? "no end after " + std::to_string(kReaderSeconds) + " s"
                      : sig == SIGXCPU ? "more than " + std::to_string(kReaderCpuSeconds) + " s of CPU time"
                                       : std::string(strsignal(sig))) +
                     ")";
  } else {
    ending.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  reader::AcceptAnswer(answer, ending, table_name, table);
  return table;
}

int TEST_RunConfined(const std::function<int()>& body) {
  const Unprivileged user = UnprivilegedUser();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Confine(fds[1], user);
    ::_exit(body());
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quenlor::jet
