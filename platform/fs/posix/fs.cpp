// Files as the platform layers read them (see fs.h): the POSIX calls.
#include "platform/fs/fs.h"
#include "platform/fs/fs_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace quenlor::platform::fs {

namespace {

// Masks off the file type bits and keeps the permission, setuid, setgid and sticky bits, so
// 0100644 prints as "0644". The longest result, "7777", fits the buffer with its terminator.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What the forbidden bits that `mode` has allow, in words.
std::string Allows(mode_t bits) {
  // Phrases follow the order of the add calls: S_IWGRP | S_IROTH gives "its group can write it,
  // others can read it".
  std::string words;
  auto add = [&](mode_t bit, const char* word) {
    if ((bits & bit) == 0) return;
    if (!words.empty()) words += ", ";
    words += word;
  };
  add(S_IWGRP, "its group can write it");
  add(S_IWOTH, "others can write it");
  add(S_IROTH, "others can read it");
  add(S_IRGRP, "its group can read it");
  return words;
}

// Without O_NONBLOCK, opening a FIFO could wait for its other end before fstat had a chance to
// reject it. O_NOCTTY keeps a terminal at the path from becoming the controlling one, and
// O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int kOpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Takes ownership of `fd`. The type is checked on the descriptor, not the path, so the file
// checked is the one opened even if the name is changed meanwhile.
Status FinishOpen(const std::string& path, int fd, OpenFile& file) {
  file.fd = Fd(fd);
  if (::fstat(fd, &file.st) != 0) {
    // Saved first, since closing may overwrite errno.
    const int error = errno;
    file.fd.Close();
    return PosixError(path, error);
  }
  if (!S_ISREG(file.st.st_mode)) {
    file.fd.Close();
    return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  }
  return Status();
}

// With O_NOFOLLOW, open reports a link in the last component as ELOOP; links in earlier components
// are still followed.
Status OpenFailed(const std::string& path, int error) {
  if (error == ELOOP) {
    return Status(Code::kNotRegular, ELOOP, path + ": a symbolic link, which is not followed here");
  }
  return PosixError(path, error);
}

}  // namespace

// Leaves the descriptor's own position alone, so threads can share one. It may return fewer bytes
// than asked, and 0 at end of file; `error` is set only when the result is -1.
ptrdiff_t PositionalRead(const Fd& file, char* out, size_t length, int64_t offset, int& error) {
  while (true) {
    const ssize_t n = ::pread(file.get(), out, length, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Cleared even when close fails: the number may already be free for reuse, and a second close
  // could hit someone else's descriptor.
  fd_ = -1;
  return rc;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

Status OpenRegular(const std::string& path, Links links, OpenFile& file) {
  const int flags = O_RDONLY | kOpenFlags | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return OpenFailed(path, errno);
  return FinishOpen(path, fd, file);
}

// `mode`, cut by the umask, matters only when the file is created. An existing file keeps its mode
// and, without O_TRUNC, its contents.
Status OpenOrCreateRegular(const std::string& path, mode_t mode, OpenFile& file) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | kOpenFlags, mode);
  if (fd < 0) return OpenFailed(path, errno);
  return FinishOpen(path, fd, file);
}

// Makes changes to the directory's entries durable; fsync of a file alone need not save the name
// it was given.
Status SyncDirectory(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return PosixError("opening " + path, errno);
  if (::fsync(dir.get()) != 0) return PosixError("syncing " + path, errno);
  return Status();
}

namespace {

Status WriteAll(const Fd& fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  // One write may take only part: if 6 of 10 bytes go out, the next call starts at byte 6 and asks
  // for 4.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("writing " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status();
}

// Fills the temporary file and gives it the final name; the caller removes
// the temporary file when this fails.
Status WriteAndRename(Fd& out, const std::string& temp, const std::string& path,
                      std::string_view bytes, mode_t mode, Replace replace) {
  // Done before the file gets its final name, so nobody finds it there with mkstemp's 0600. Unlike
  // a mode given to open, this one is not cut by the umask.
  if (::fchmod(out.get(), mode) != 0) return PosixError("setting the mode of " + temp, errno);
  Status status = WriteAll(out, bytes, temp);
  if (!status.ok()) return status;
  // The contents must be on disk before the name points at them, or a crash could leave `path`
  // naming an empty or partial file.
  if (::fsync(out.get()) != 0) return PosixError("syncing " + temp, errno);
  // A late write error (NFS, a full disk) shows up at close.
  if (out.Close() != 0) return PosixError("closing " + temp, errno);
  if (replace == Replace::kAlways) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return PosixError("replacing " + path, errno);
  } else {
    // link fails with EEXIST when `path` exists, where rename would overwrite it. Afterwards the
    // file has two names, and the temporary one is dropped.
    if (::link(temp.c_str(), path.c_str()) != 0) return PosixError("creating " + path, errno);
    ::unlink(temp.c_str());
  }
  return Status();
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, Replace replace) {
  // mkstemp needs the six X's at the end and overwrites them in place. Staying in the target's
  // directory keeps rename and link within one file system.
  std::string temp = path + ".tmp-XXXXXX";
  // mkstemp creates 0600 and never follows a link at the name it picks.
  Fd out(::mkstemp(temp.data()));
  if (!out.valid()) return PosixError("creating a temporary file beside " + path, errno);
  const Status written = WriteAndRename(out, temp, path, bytes, mode, replace);
  if (!written.ok()) {
    out.Close();
    ::unlink(temp.c_str());
    return written;
  }
  // An error from here comes after the new file is already in place under `path`.
  return SyncDirectory(DirectoryOf(path));
}

Status CheckTrust(const std::string& path, const struct stat& st, mode_t forbidden) {
  const uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return Status(Code::kUntrusted, EPERM,
                  path + " is owned by uid " + std::to_string(st.st_uid) + " (mode " +
                      ModeText(st.st_mode) + "); only root or the effective user (uid " +
                      std::to_string(euid) + ") is trusted");
  }
  // For example, mode 0664 with 0022 forbidden leaves 0020, reported as "its group can write it".
  const mode_t bad = st.st_mode & forbidden;
  if (bad != 0) {
    return Status(Code::kUntrusted, EPERM,
                  path + " (owner uid " + std::to_string(st.st_uid) + ", mode " +
                      ModeText(st.st_mode) + "): " + Allows(bad) + ", so it is not trusted");
  }
  return Status();
}

// stat follows links, so the owner and mode judged are those of the target.
Status CheckTrust(const std::string& path, mode_t forbidden) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError(path, errno);
  return CheckTrust(path, st, forbidden);
}

// Device and inode together identify the file whatever name it is reached by; WatchPath compares
// the same pair.
Status IdentifyRegular(const std::string& path, FileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError(path, errno);
  if (!S_ISREG(st.st_mode)) return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  return Status();
}

Status CreateNewFile(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing name an error, even a dangling link, so the unlink below can only
  // follow a creation made here.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PosixError(path, errno);
  // Restores bits the umask removed: 0664 under umask 022 is created as 0644.
  if (::fchmod(fd.get(), mode) != 0) {
    // Built before the cleanup, which may change errno.
    const Status failed = PosixError("setting the mode of " + path, errno);
    fd.Close();
    ::unlink(path.c_str());
    return failed;
  }
  if (fd.Close() != 0) return PosixError("closing " + path, errno);
  return Status();
}

Status MakeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return PosixError("creating " + path, errno);
  // mkdir's mode is cut by the umask, so it is set again. An existing directory has already failed
  // at mkdir and keeps its mode.
  if (::chmod(path.c_str(), mode) != 0) return PosixError("setting the mode of " + path, errno);
  return Status();
}

// A name that is already gone counts as success.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("removing " + path, errno);
  return Status();
}

Status KeepGroup(const std::string& path, const struct stat& like) {
  // An owner of -1 tells chown to leave the owner as it is.
  if (like.st_gid == ::getegid() || ::chown(path.c_str(), static_cast<uid_t>(-1), like.st_gid) == 0) return Status();
  return PosixError(path + " could not be given back its group " + std::to_string(like.st_gid), errno);
}

Status StatusOf(const std::string& path, Links links, struct stat& st) {
  const int rc = links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PosixError(path, errno);
  return Status();
}

Status LinkNew(const std::string& existing, const std::string& path) {
  if (::link(existing.c_str(), path.c_str()) != 0) return PosixError("creating " + path, errno);
  return Status();
}

// Does not sync the directory: until SyncDirectory runs on it, a crash may undo the rename.
Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PosixError("replacing " + to, errno);
  return Status();
}

Status LockFile(const std::string& path, mode_t mode, FileLock& lock) {
  // Any lock held through `lock` is given up first, so a failed call leaves it holding nothing.
  lock.Release();
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | kOpenFlags, mode));
  if (!fd.valid()) return OpenFailed(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PosixError(path, errno);
  if (!S_ISREG(st.st_mode)) return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  // LOCK_NB makes a held lock fail at once instead of waiting.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Status(Code::kFailed, kLockHeldElsewhere, path + ": held by another process");
    return PosixError("locking " + path, errno);
  }
  // The flock belongs to the open file description, so it lasts as long as this descriptor stays
  // open.
  lock.fd_ = std::move(fd);
  return Status();
}

Status LockBytes(const std::string& path, int64_t offset, int64_t length, FileLock& lock) {
  lock.Release();
  // No O_CREAT, so the file must exist. F_WRLCK needs a descriptor open for writing.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | kOpenFlags));
  if (!fd.valid()) return OpenFailed(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PosixError(path, errno);
  if (!S_ISREG(st.st_mode)) return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  // A lock of the open file description, not of the process: it conflicts
  // with the process-owned locks of every other process (and of this one),
  // and no close of another descriptor here gives it up.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  // A length of 0 means to the end of the file, however far it grows.
  range.l_len = static_cast<off_t>(length);
  // F_OFD_SETLK requires l_pid to be 0, which the zeroed struct provides.
  while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      return Status(Code::kFailed, kLockHeldElsewhere, path + ": locked by another process");
    }
    return PosixError("locking " + path, errno);
  }
  lock.fd_ = std::move(fd);
  return Status();
}

}  // namespace quenlor::platform::fs
