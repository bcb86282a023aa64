// Files as the platform layers read them.
//
// Everything the lookup reads (settings, the password file, hive files, the
// locator) is named by a path that someone else might be able to steer, so
// every reader goes through the few calls here:
//   - Fd owns a descriptor and closes it on every path;
//   - OpenRegular opens for reading without ever blocking (a FIFO on the
//     path fails at once instead of waiting for a writer), without becoming
//     a controlling terminal, closed across exec, and without following a
//     symbolic link unless asked; it then insists with fstat on a regular
//     file, so a FIFO, a device such as /dev/zero or a directory fails;
//   - ReadAll reads a whole opened file under a size bound, ReadAt one
//     stretch of it;
//   - ReplaceFile is the one way a file is written: the bytes go to a new
//     temporary file beside it, which is synced, takes the final name and
//     then has its directory synced, so a reader sees the old file or the
//     new one whole, and the new one survives a crash once it has returned;
//   - CheckTrust says whether a file or directory may steer the lookup:
//     owned by root or the effective user, and none of the `forbidden` mode
//     bits set (by default: writable by its group or by others);
//   - PosixError turns an errno into a Status, RaisePosixError into an
//     exception, for code that raises.
// Failures are Status values whose message names the path and says why
// (with the owner and mode for a trust failure); a message never holds file
// contents. All functions are thread-safe; an Fd or OpenFile belongs to one
// thread at a time.
#ifndef QUENLOR_PLATFORM_FS_FS_H_
#define QUENLOR_PLATFORM_FS_FS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret/secret.h"

namespace quenlor::platform::fs {

// Owns an open descriptor (or none, -1) and closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now and returns close()'s result (a late write error shows up
  // here); 0 when nothing was open.
  int Close();

 private:
  int fd_ = -1;
};

enum class Code {
  kOk,
  kNotFound,    // nothing at the path (ENOENT, ENOTDIR)
  kDenied,      // the system refused access (EACCES, EPERM)
  kNotRegular,  // a FIFO, device, directory or symbolic link where a file is expected
  kTooLarge,    // larger than the reader's bound
  kUntrusted,   // owned by someone else, or writable by others
  kFailed,      // any other system error
};

class Status {
 public:
  Status() = default;  // success
  Status(Code code, int error_number, std::string message)
      : code_(code), error_number_(error_number), message_(std::move(message)) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // An errno that fits the failure (EPERM for kUntrusted, EFBIG for
  // kTooLarge, ...); 0 on success.
  int error_number() const { return error_number_; }
  // "path: why", for people; empty on success.
  const std::string& message() const { return message_; }
  // Raises std::system_error carrying error_number() and message().
  // REQUIRES: !ok().
  [[noreturn]] void Raise() const;

 private:
  Code code_ = Code::kOk;
  int error_number_ = 0;
  std::string message_;
};

// The Status for a failed system call on `context` (usually a path):
// "context: <strerror>", with the code that errno stands for.
Status PosixError(const std::string& context, int error_number);
// Raises std::system_error(error_number, "context: <strerror>").
[[noreturn]] void RaisePosixError(const std::string& context, int error_number = errno);

// The directory part of a path ("." when it has none, "/" for a top-level
// name).
std::string DirectoryOf(const std::string& path);
// `name` in the directory `directory`, joined by the system's separator
// ("/"; a backslash on Windows).
std::string JoinPath(std::string_view directory, std::string_view name);

enum class Links { kRefuse, kFollow };

// An opened file and its status at the time of opening.
struct OpenFile {
  Fd fd;
  struct stat st {};
};

// Opens an existing regular file for reading (see the header paragraph).
// With Links::kRefuse a symbolic link as the last name fails (kNotRegular).
Status OpenRegular(const std::string& path, Links links, OpenFile& file);
// Opens a regular file for reading and writing, creating it with `mode`
// when it does not exist; never through a symbolic link, never blocking.
Status OpenOrCreateRegular(const std::string& path, mode_t mode, OpenFile& file);
// Reads `file` whole from its start into `bytes`. A file that is, or grows
// while it is read, larger than max_bytes is kTooLarge. `path` only names
// the file in messages.
Status ReadAll(const OpenFile& file, const std::string& path, size_t max_bytes, std::string& bytes);
// The same into wiped storage, for a file that holds a secret; the buffer
// the bytes pass through is wiped too.
Status ReadAll(const OpenFile& file, const std::string& path, size_t max_bytes, Secret& bytes);

// Reads up to `length` bytes at `offset` of `file` into `out`, retrying
// short reads until the end of the file; `got` is how many arrived (fewer
// only at the end of the file). `path` only names the file in messages.
Status ReadAt(const Fd& file, const std::string& path, int64_t offset, char* out, size_t length,
              size_t& got);

enum class Replace {
  kAlways,        // any file at the path is replaced
  kOnlyIfAbsent,  // the path must still be free when the new file takes it (EEXIST otherwise)
};

// Writes `bytes` to `path` atomically and durably (see the header paragraph).
// The file is created with `mode` (the umask does not apply) and is never
// readable by others while it is written unless `mode` says so. The
// temporary file is "<path>.tmp-XXXXXX"; it is removed on every failure,
// and a writer killed before the rename leaves it behind for the owner of
// the file to clear. Messages name the file that failed and the step.
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                   Replace replace = Replace::kAlways);
// Syncs the directory at `path`, which makes a rename or link in it durable.
Status SyncDirectory(const std::string& path);

// The mode bits that a trusted file or directory must not have, by default.
inline constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Whether the file or directory whose status is `st` may steer the lookup:
// kUntrusted when its owner is neither root nor the effective user, or it
// has any of the `forbidden` bits; ok otherwise.
Status CheckTrust(const std::string& path, const struct stat& st,
                  mode_t forbidden = kWritableByOthers);
// The same for what is at `path` now (links followed); kNotFound when
// nothing is there.
Status CheckTrust(const std::string& path, mode_t forbidden = kWritableByOthers);

// What tells one file from another on this machine: device and inode (on
// Windows, the volume serial number and the file index).
struct FileId {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the regular file at `path` now (links followed);
// kNotRegular for anything else.
Status IdentifyRegular(const std::string& path, FileId& id);

// A watch on what a path names, so that a caller holding a file open can
// tell that the path may now name another file (or none) without walking
// the path each time. The kernel tells the watch of every entry created,
// removed or renamed under the name of one of the path's components in the
// directory that holds it, of the removal or move of any of those
// directories, and of any change to the process's mounts. Changed() turns
// true when any of that happens, and stays true; it may turn true after a
// change that left the path naming the same file (a caller then checks the
// path itself and starts a new watch), and is never false after a change
// that could have made the path name another file.
//
// Asking costs one system call shared by all watches, not a walk of the
// path. Each thread that asks keeps two descriptors of its own (for the
// mounts it sees) until it ends; the watches of a process share one
// notification descriptor.
//
// A watch belongs to the process that started it: in a child after fork(),
// Changed() is always true. Thread-safe.
class PathWatch {
 public:
  virtual ~PathWatch() = default;
  virtual bool Changed() const = 0;
};
// A watch on `path`, which must name the regular file `expected` when it
// returns; null when that is not so, or the path cannot be watched: only an
// absolute path whose every component is a plain name and no symbolic link
// can be, and only while the system has room for more watches (on Windows,
// never: callers there check the path each time).
std::unique_ptr<PathWatch> WatchPath(const std::string& path, const FileId& expected);

// Creates `path` as a new empty file with `mode` (the umask does not apply),
// never through a symbolic link; fails with EEXIST when anything is there.
Status CreateNewFile(const std::string& path, mode_t mode);
// Removes the file at `path`; nothing there is no failure.
Status RemoveFile(const std::string& path);
// Gives the file at `path` back the group of `like` (its status before it
// was replaced) when that is not the process's own; the message names the
// file and the group. Windows files have access lists instead, which a
// replacement sets whole: nothing to do there.
Status KeepGroup(const std::string& path, const struct stat& like);
// The status of what is at `path` now, for tools that report or check it:
// of what a symbolic link points to with Links::kFollow, of the link itself
// with Links::kRefuse. kNotFound when nothing is there. (Windows fills the
// mode, size and modification time.)
Status StatusOf(const std::string& path, Links links, struct stat& st);
// Gives the file at `existing` the further name `path`, which must be free
// (EEXIST otherwise): both names then stand for the same file.
Status LinkNew(const std::string& existing, const std::string& path);
// Moves the file at `from` to `to` in one step, replacing what `to` names;
// the caller syncs the directory (SyncDirectory) to make it durable.
Status RenameOver(const std::string& from, const std::string& to);
// The bytes free for an unprivileged writer on the file system that holds
// the directory `directory`.
Status FreeBytes(const std::string& directory, uint64_t& bytes);
// Removes what a killed ReplaceFile of `path` may have left: regular files
// named "<path>.tmp-" and a random suffix, owned by the effective user (a
// temporary file may hold a secret). Returns how many were removed in
// `removed`. REQUIRES: the caller keeps other writers of `path` out.
Status RemoveStrayTemporaries(const std::string& path, size_t& removed);
// A lock on a file, held until the object is destroyed (or Release()):
// closing the file gives it up, also when the process dies.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  bool held() const { return fd_.valid(); }
  void Release() { fd_.Close(); }

 private:
  friend Status LockFile(const std::string& path, mode_t mode, FileLock& lock);
  friend Status LockBytes(const std::string& path, int64_t offset, int64_t length, FileLock& lock);
  Fd fd_;
};
// The error number a lock held by another owner is reported with.
inline constexpr int kLockHeldElsewhere = EWOULDBLOCK;
// Takes the whole file at `path` (created with `mode` when absent, never
// through a symbolic link) for this holder alone, without waiting: an
// advisory lock (flock; LockFileEx on Windows) that every taker of the same
// file respects and that another open of it in the same process does not
// drop. Fails with kLockHeldElsewhere while another holder has it.
Status LockFile(const std::string& path, mode_t mode, FileLock& lock);
// Takes `length` bytes at `offset` of the existing regular file at `path`
// for writing, without waiting, as a lock of its own open file (an open
// file description's lock; LockFileEx on Windows) that conflicts with the
// byte-range locks every other process takes on those bytes. Fails with
// kLockHeldElsewhere while another process holds any of them. Closing
// another descriptor of the file in this process does not drop it.
Status LockBytes(const std::string& path, int64_t offset, int64_t length, FileLock& lock);
// Creates the directory `path` with `mode` (the umask does not apply);
// fails with EEXIST when anything is there. Its parent must exist.
Status MakeDirectory(const std::string& path, mode_t mode);

}  // namespace quenlor::platform::fs

#endif  // QUENLOR_PLATFORM_FS_FS_H_
