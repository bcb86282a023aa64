// The locator file: "zvUserdbInfo.uqf" in the system directory.
//
// It holds two fixed-length records of 2048 bytes, numbered from 1: record 1
// is the scrambled registry sub key, record 2 the scrambled value name, each
// 1024 little-endian 16-bit integers with lower bound 0 (see
// dll/Quenlor/encoding/scrambled_array.h). Bytes after the second record are
// never read.
//
// Reading follows the short-file rule: the part of a record that lies beyond
// the end of the file reads as zeros and raises no error. The component only
// reads the file; init and `quenlor locator encode` write it.
//
// LocatorFile owns an open descriptor and closes it in its destructor (or
// earlier, with Close). The free functions are pure or touch only the path
// they are given. Nothing here is shared; an object is used by one thread.
#ifndef QUENLOR_DLL_LOCATOR_LOCATOR_FILE_H_
#define QUENLOR_DLL_LOCATOR_LOCATOR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "platform/fs/fs.h"

namespace quenlor::locator {

inline constexpr char kLocatorFileName[] = "zvUserdbInfo.uqf";
inline constexpr size_t kRecordBytes = 2 * encoding::kRecordElements;
inline constexpr size_t kLocatorBytes = 2 * kRecordBytes;

// The locator's path in a system directory: directory, the system's path
// separator (a backslash on Windows, "/" elsewhere), name.
std::string LocatorPath(std::string_view system_directory);

class LocatorFile {
 public:
  LocatorFile() = default;
  LocatorFile(const LocatorFile&) = delete;
  LocatorFile& operator=(const LocatorFile&) = delete;
  ~LocatorFile() { Close(); }

  // Opens an existing file for reading only; never creates one. The file
  // must be a regular file, not a link, owned by root or the effective user
  // and writable by nobody else (platform/fs/fs.h); the status says why not.
  platform::fs::Status Open(const std::string& path);
  bool is_open() const { return fd_.valid(); }
  // Reads record 1 or 2 into `record` (zeros where the file is short).
  // Returns false on a read error. REQUIRES: is_open().
  bool ReadRecord(int number, encoding::Record& record);
  // Reads both records with one read, as ReadRecord(1, sub_key) and
  // ReadRecord(2, value_name) would. REQUIRES: is_open().
  bool ReadRecords(encoding::Record& sub_key, encoding::Record& value_name);
  void Close();

 private:
  platform::fs::Fd fd_;
};

// The two records as file bytes, and back. ParseLocatorBytes applies the
// short-file rule to fewer than kLocatorBytes bytes and ignores any beyond.
std::string LocatorBytes(const encoding::Record& sub_key, const encoding::Record& value_name);
void ParseLocatorBytes(std::string_view bytes, encoding::Record& sub_key, encoding::Record& value_name);

// Scrambles both texts and writes a new locator file, replacing any file at
// `path` atomically and durably (platform::fs::ReplaceFile), mode 0644. Raises
// quenlor::Error for a text longer than 1022 code units and
// std::system_error when the file cannot be written.
void WriteLocatorFile(const std::string& path, std::u16string_view sub_key,
                      std::u16string_view value_name);

}  // namespace quenlor::locator

#endif  // QUENLOR_DLL_LOCATOR_LOCATOR_FILE_H_
