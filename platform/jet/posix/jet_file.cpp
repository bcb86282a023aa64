// Reading a Jet table through libmdb, in a child process.
//
// The child sends records over a pipe: a tag byte, a 32-bit little-endian
// length and the payload. 'T' carries the table definition, 'R' one row's
// bytes, 'E' the library's failure in words, 'D' the end. The parent accepts
// the result only when the child exited with status 0 after 'D'.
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
#include "platform/coding/coding.h"
#include "quenlor/error.hpp"

namespace quenlor::jet {

namespace {

using platform::AppendLe16;
using platform::AppendLe32;
using platform::GetLe16;
using platform::GetLe32;

[[noreturn]] void Raise(const std::string& message) { throw Error(kErrFail, message); }

// A reader that has not finished by then is looping on a damaged file.
constexpr unsigned kReaderSeconds = 120;
// The child's exit status when it could not confine itself.
constexpr int kConfinementFailed = 4;
// Row offsets on a data page carry flags in their top bits.
constexpr int kRowOffsetMask = 0x1FFF;

// ---- the child ----------------------------------------------------------------

void Send(int fd, char tag, std::string_view payload) {
  std::string record(1, tag);
  AppendLe32(record, static_cast<uint32_t>(payload.size()));
  record.append(payload);
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ChildFail(int fd, const std::string& message) {
  Send(fd, 'E', message);
  ::_exit(2);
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
  if (mdb == nullptr) ChildFail(fd, "the library does not accept the file as a Jet database");
  // Converters of our own: names are all the library converts for us.
  mdb_iconv_close(mdb);
  const bool jet3 = mdb->f->jet_version == MDB_VER_JET3;
  mdb->iconv_in = ::iconv_open("UTF-8", jet3 ? "CP1252" : "UCS-2LE");
  mdb->iconv_out = ::iconv_open(jet3 ? "CP1252" : "UCS-2LE", "UTF-8");

  if (mdb_read_catalog(mdb, MDB_TABLE) == nullptr) ChildFail(fd, "the file's catalog cannot be read");
  MdbCatalogEntry* found = nullptr;
  for (unsigned i = 0; i < mdb->num_catalog; ++i) {
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
    if (entry->object_type == MDB_TABLE && platform::EqualIgnoringAsciiCase(entry->object_name, table_name)) {
      found = entry;
      break;
    }
  }
  if (found == nullptr) ChildFail(fd, "the file has no table " + std::string(table_name));
  MdbTableDef* table = mdb_read_table(found);
  if (table == nullptr) ChildFail(fd, "the definition of table " + std::string(table_name) + " cannot be read");
  if (mdb_read_columns(table) == nullptr) ChildFail(fd, "the columns of table " + std::string(table_name) + " cannot be read");

  std::string def;
  AppendLe32(def, table->num_rows);
  AppendLe16(def, table->num_var_cols);
  AppendLe16(def, table->num_cols);
  for (unsigned i = 0; i < table->num_cols; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
    def.push_back(static_cast<char>(col->col_type));
    AppendLe16(def, static_cast<uint32_t>(col->col_size));
    def.push_back(col->is_fixed ? 1 : 0);
    AppendLe16(def, static_cast<uint32_t>(col->col_num));
    AppendLe16(def, static_cast<uint32_t>(col->fixed_offset));
    AppendLe16(def, col->var_col_num);
    const size_t name_len = strnlen(col->name, sizeof col->name);
    AppendLe16(def, static_cast<uint32_t>(name_len));
    def.append(col->name, name_len);
  }
  Send(fd, 'T', def);

  mdb_rewind_table(table);
  while (mdb_fetch_row(table)) {
    int start = 0;
    size_t len = 0;
    if (mdb_find_row(mdb, static_cast<int>(table->cur_row) - 1, &start, &len) != 0) {
      ChildFail(fd, "a row that the library read cannot be located on its page");
    }
    start &= kRowOffsetMask;
    if (static_cast<size_t>(start) + len > static_cast<size_t>(mdb->fmt->pg_size)) {
      ChildFail(fd, "a row runs past the end of its page");
    }
    Send(fd, 'R', std::string_view(reinterpret_cast<const char*>(mdb->pg_buf) + start, len));
  }
  Send(fd, 'D', {});
  ::_exit(0);
}

// ---- the parent ---------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return at_ == data_.size(); }
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(data_[at_++]);
  }
  uint16_t U16() {
    Need(2);
    const auto v = static_cast<uint16_t>(GetLe16(data_, at_));
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    Need(4);
    const uint32_t v = GetLe32(data_, at_);
    at_ += 4;
    return v;
  }
  std::string_view Bytes(size_t n) {
    Need(n);
    std::string_view v = data_.substr(at_, n);
    at_ += n;
    return v;
  }

 private:
  void Need(size_t n) const {
    if (data_.size() - at_ < n) Raise("the reader of the legacy file sent a broken answer");
  }
  std::string_view data_;
  size_t at_ = 0;
};

std::string ReadAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Raise(std::string("cannot read from the reader of the legacy file: ") + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) Raise("the reader of the legacy file sent more than the file holds");
  }
  return out;
}

void ParseDefinition(std::string_view payload, Table& table) {
  Reader r(payload);
  table.row_count = r.U32();
  table.var_columns = r.U16();
  const uint16_t count = r.U16();
  for (uint16_t i = 0; i < count; ++i) {
    Column c;
    c.type = r.U8();
    c.size = r.U16();
    c.fixed = r.U8() != 0;
    c.number = r.U16();
    c.fixed_offset = r.U16();
    c.var_index = r.U16();
    c.name = std::string(r.Bytes(r.U16()));
    table.columns.push_back(std::move(c));
  }
  if (!r.AtEnd()) Raise("the reader of the legacy file sent a broken table definition");
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

MappedFile MapFile(const std::string& path) {
  // The administrator names the file: links are followed, but it must be a
  // regular file within the format's size.
  platform::fs::OpenFile file;
  const platform::fs::Status status = platform::fs::OpenRegular(path, platform::fs::Links::kFollow, file);
  if (!status.ok()) Raise(status.message());
  if (file.st.st_size < 0 || static_cast<uint64_t>(file.st.st_size) > kMaxFileBytes) {
    Raise(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes, the most a Jet database holds");
  }
  MappedFile mapped;
  mapped.size_ = static_cast<size_t>(file.st.st_size);
  if (mapped.size_ == 0) return mapped;
  void* data = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, file.fd.get(), 0);
  if (data == MAP_FAILED) Raise(path + ": cannot be mapped: " + std::strerror(errno));
  mapped.data_ = static_cast<const char*>(data);
  return mapped;
}

Table ReadJetTable(std::string_view file, std::string_view table_name) {
  Table table;
  table.header = ReadHeader(file);

  const Unprivileged user = UnprivilegedUser();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Raise(std::string("cannot start the reader: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    Raise(std::string("cannot start the reader: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(fds[1], file, table_name, user);
  }
  ::close(fds[1]);
  std::string answer;
  std::string read_error;
  try {
    // Each row is at most a page and costs 5 bytes of framing.
    answer = ReadAll(fds[0], file.size() * 2 + (1u << 20));
  } catch (const Error& e) {
    read_error = e.what();
    ::kill(pid, SIGKILL);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_error.empty()) Raise(read_error);

  Reader r(answer);
  bool done = false;
  std::string failure;
  while (!r.AtEnd()) {
    const char tag = static_cast<char>(r.U8());
    const std::string_view payload = r.Bytes(r.U32());
    if (tag == 'T' && table.columns.empty()) {
      ParseDefinition(payload, table);
    } else if (tag == 'R' && !table.columns.empty()) {
      table.rows.emplace_back(payload);
    } else if (tag == 'E') {
      failure = std::string(payload);
    } else if (tag == 'D') {
      done = true;
    } else {
      Raise("the reader of the legacy file sent a broken answer");
    }
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    Raise(std::string("the file is damaged: the Jet library stopped on signal ") + std::to_string(sig) + " (" +
          (sig == SIGALRM   ? "no end after " + std::to_string(kReaderSeconds) + " s"
           : sig == SIGXCPU ? "more than " + std::to_string(kReaderCpuSeconds) + " s of CPU time"
                            : std::string(strsignal(sig))) +
          ") while reading table " + std::string(table_name));
  }
  if (!failure.empty()) Raise(failure);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kConfinementFailed) {
    Raise("the reader of the legacy file could not be confined (limits, privileges or descriptors); nothing "
          "was read");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !done) {
    // A crash that a handler of its own turned into an exit status.
    Raise("the file is damaged: the Jet library stopped (exit status " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ") while reading table " +
          std::string(table_name));
  }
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
