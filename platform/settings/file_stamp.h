// FileStamp: what a cache of file contents keys on.
//
// A stamp is the device, inode, size, modification time (ns), change time
// and mode of a file, or the errno of a failed stat. Two equal stamps of a
// file mean "the same contents" except when the file was rewritten in place
// within one tick of the file system's clock; Trustworthy() rejects stamps
// that are too recent for that to be ruled out, so a cache only keeps
// contents whose file has been quiet for a while. Plain values, no sharing.
#ifndef QUENLOR_PLATFORM_SETTINGS_FILE_STAMP_H_
#define QUENLOR_PLATFORM_SETTINGS_FILE_STAMP_H_

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace quenlor::platform {

struct FileStamp {
  int error = 0;  // errno of the failed stat; 0 when the fields are valid
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint32_t mode = 0;

  static FileStamp FromStat(const struct stat& st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.mode = st.st_mode;
    return s;
  }
  static FileStamp Of(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
      FileStamp s;
      s.error = errno == 0 ? -1 : errno;
      return s;
    }
    return FromStat(st);
  }
  static FileStamp OfFd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      FileStamp s;
      s.error = errno == 0 ? -1 : errno;
      return s;
    }
    return FromStat(st);
  }

  bool operator==(const FileStamp& o) const {
    return error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && mode == o.mode;
  }

  // True when contents read under this stamp may be reused while the stamp
  // stays equal: the file is missing, or it was last changed long enough ago
  // that a same-size rewrite within the same clock tick cannot hide.
  bool Trustworthy() const {
    if (error == ENOENT) return true;
    if (error != 0) return false;
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    constexpr int64_t kQuietNs = 100 * 1000000LL;  // far above any clock tick
    int64_t latest = mtime_ns > ctime_ns ? mtime_ns : ctime_ns;
    return now_ns - latest > kQuietNs;
  }
};

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_FILE_STAMP_H_
