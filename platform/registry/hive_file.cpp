// Hive files: loading one whole, and the locked, atomic replacement that
// every writer goes through.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/registry/reg_internal.h"
#include "platform/registry/registry.h"

namespace quenlor::platform {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure (a late write error shows up here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool AllBlank(const std::string& bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("writing " + path);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace reg {

// Reads a whole file; false when it does not exist. Raises std::system_error.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowErrno("opening " + path);
  }
  bytes.clear();
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("reading " + path);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void ApplyHiveFileText(const std::string& bytes, HKEY root, Hive& hive) {
  if (AllBlank(bytes)) return;  // an empty file is an empty hive
  HKEY file_root = FileRoot(root);
  ApplyRegText(bytes, "UTF-8", [&](HKEY named) -> Hive& {
    if (named != file_root) throw RegFormatError("a key of another root in this hive file");
    return hive;
  });
}

}  // namespace reg

std::optional<Hive> LoadHiveFile(const std::string& path, HKEY root) {
  std::string bytes;
  if (!reg::ReadWholeFile(path, bytes)) return std::nullopt;
  Hive hive;
  reg::ApplyHiveFileText(bytes, root, hive);
  return hive;
}

namespace {

// Removes the temporary files that writers killed before their rename left
// beside `path` ("<name>.tmp-XXXXXX"). REQUIRES: the writers' lock is held,
// so no live writer has one open.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + ".tmp-";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;  // best effort: the write itself decides
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) ::unlink((dir + "/" + name).c_str());
}

}  // namespace

void ModifyHiveFile(const std::string& path, HKEY root, const std::function<void(Hive&)>& change) {
  // Writers serialise on a sibling lock file: the hive file itself is
  // replaced, so a lock on it would not survive the rename.
  const std::string lock_path = path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (lock.get() < 0) ThrowErrno("opening " + lock_path);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) ThrowErrno("locking " + lock_path);
  }
  RemoveStaleTemporaries(path);

  Hive hive;
  std::string bytes;
  if (reg::ReadWholeFile(path, bytes)) reg::ApplyHiveFileText(bytes, root, hive);
  change(hive);
  const std::string text = WriteRegText(hive, reg::FileRoot(root), u"");

  std::string temp = path + ".tmp-XXXXXX";
  Fd out(::mkstemp(temp.data()));
  if (out.get() < 0) ThrowErrno("creating a temporary file beside " + path);
  try {
    if (::fchmod(out.get(), 0644) != 0) ThrowErrno("setting the mode of " + temp);
    WriteAll(out.get(), text, temp);
    if (::fsync(out.get()) != 0) ThrowErrno("syncing " + temp);
    if (out.Close() != 0) ThrowErrno("closing " + temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno("replacing " + path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename is durable once the directory is synced.
  const std::string dir = DirectoryOf(path);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) ThrowErrno("opening " + dir);
  if (::fsync(dir_fd.get()) != 0) ThrowErrno("syncing " + dir);
}

}  // namespace quenlor::platform
