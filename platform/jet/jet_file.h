// Legacy Jet database files (.mdb): what the account import reads from them.
//
// A Jet file is a sequence of pages (2 KiB for Jet 3, 4 KiB for Jet 4). Page
// 0 is the header: the signature "Standard Jet DB" at byte 4, the version at
// 0x14 (0: Jet 3, 1: Jet 4), and from 0x18 an area obfuscated with a fixed
// RC4 key that holds the code page (0x3C), the page key (0x3E) and the
// database password (0x42).
//
// ReadJetTable finds one table by name (ignoring ASCII case) through libmdb
// and returns its definition and the raw bytes of its rows; it runs the
// library in a child process, so that a damaged file that makes the library
// crash or loop ends in an Error, never a signal in this process. The child
// sends only what the library found; every check on it happens here, in
// DecodeRow (jet_row.h). The library is given the file, never a name to look
// up, and the settings it reads from the environment are cleared in the
// child, so MDBPATH, MDBICONV and MDB_JET3_CHARSET change nothing.
//
// Functions raise quenlor::Error(kErrFail, message) with a message fit for an
// administrator. Thread-safe. On POSIX ReadJetTable forks: call it before
// the process starts threads that hold locks the child could need (it uses
// only the library and plain writes). On Windows the child is this same
// program started again: its main() must call ServeReaderIfAsked() first.
#ifndef QUENLOR_PLATFORM_JET_JET_FILE_H_
#define QUENLOR_PLATFORM_JET_JET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"

namespace quenlor::jet {

enum class Format { kJet3, kJet4 };

inline constexpr size_t kJet3PageSize = 2048;
inline constexpr size_t kJet4PageSize = 4096;
inline constexpr std::string_view kJetSignature = "Standard Jet DB";

// Raises quenlor::Error(kErrFail, message), as every function here does.
[[noreturn]] void RaiseJetError(const std::string& message);

// Column types of the table definition, as the file stores them.
enum ColumnType : uint8_t {
  kBool = 0x01,
  kByte = 0x02,
  kInt = 0x03,
  kLongInt = 0x04,
  kText = 0x0A,
  kMemo = 0x0C,
};

struct Header {
  Format format = Format::kJet3;
  size_t page_size = 0;
  uint16_t code_page = 0;  // Jet 3 text; 0 when the file records none
  bool has_password = false;  // the header holds a database password
};

// Checks what can be checked without the library: a whole number of pages,
// the signature, the version byte. Raises quenlor::Error otherwise.
Header ReadHeader(std::string_view file);

// True when `password` is the database password the header holds. Jet 3
// keeps it as up to 20 bytes in the code page (given as a number or name),
// Jet 4 as up to 20 UTF-16 units, masked further with the 4 bytes of the
// integer part of the creation date stored at 0x72. The comparison takes
// the same time wherever the texts differ. REQUIRES: ReadHeader(file)
// succeeded.
bool HeaderPasswordMatches(std::string_view file, std::u16string_view password, std::string_view code_page);

// The header page with its obfuscated area in clear (for tests and for
// the header fields above). REQUIRES: ReadHeader(file) succeeded.
std::string ClearHeaderPage(std::string_view file);
// Applies the header's fixed RC4 obfuscation to a header page in place
// (the same call hides and reveals it).
void ToggleHeaderObfuscation(std::string& page, Format format);

struct Column {
  std::string name;  // as the library read it (UTF-8)
  uint8_t type = 0;
  uint16_t size = 0;          // bytes; 0 for Yes/No
  bool fixed = false;
  uint16_t number = 0;        // bit in the row's null mask
  uint16_t fixed_offset = 0;  // fixed columns: offset after the column count
  uint16_t var_index = 0;     // variable columns: entry in the offset table
};

struct Table {
  Header header;
  uint32_t row_count = 0;  // what the table definition counts
  uint16_t var_columns = 0;
  std::vector<Column> columns;
  std::vector<std::string> rows;  // each row's bytes as stored on its page
};

// A file that should be a Jet database, mapped read-only: a regular file of
// at most kMaxFileBytes (the format's own limit). Its pages are read only
// when they are looked at, so a large (or sparse) file costs memory only for
// the pages the header checks and the reader touch. A file that shrinks
// while it is mapped makes access past its new end fail with SIGBUS: import
// a file nobody else is changing.
inline constexpr size_t kMaxFileBytes = size_t{2} << 30;
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view view() const { return {data_, size_}; }

 private:
  friend MappedFile MapFile(const std::string& path);
  const char* data_ = nullptr;
  size_t size_ = 0;
  void* file_ = nullptr;  // Windows: the file behind the view, for the reader
};
// Raises quenlor::Error when the file cannot be opened, is not a regular
// file or is too large.
MappedFile MapFile(const std::string& path);
// What every backend's MapFile maps: the file opened for reading (links
// followed: the administrator names it), checked to be a regular file of at
// most kMaxFileBytes. Raises quenlor::Error as MapFile does.
platform::fs::OpenFile OpenFileToMap(const std::string& path);

// Table and column names compare ignoring ASCII case, as Jet compares them
// (platform::EqualIgnoringAsciiCase, platform/coding/coding.h).

// Reads the table through libmdb in a child process, which is confined
// before the library sees a byte. POSIX: an address-space limit of what it
// has mapped already plus kReaderMemoryBytes, a CPU-time limit, no core
// dumps, no new privileges, the unprivileged user "nobody" (uid 65534 if it
// is unknown) when the caller is root, and no descriptors but its pipe and
// /dev/null on the standard ones. Windows: a restricted token at low
// integrity and a job object with kReaderMemoryBytes of memory, the CPU-time
// limit, one process and kill-on-close, and no handles but its pipe and the
// file (win32/jet_file.cpp). Raises quenlor::Error when the file is refused,
// the table is missing, or the reader fails or hits a limit.
inline constexpr size_t kReaderMemoryBytes = size_t{256} << 20;
inline constexpr unsigned kReaderCpuSeconds = 60;
Table ReadJetTable(std::string_view file, std::string_view table_name);

#ifdef _WIN32
// The first argument with which ReadJetTable starts this program as its
// reader.
inline constexpr wchar_t kReaderCommand[] = L"--legacy-jet-reader";
// Returns at once unless this process was started as a reader; a reader
// reads and exits here.
void ServeReaderIfAsked();
#else
// For tests: runs `body` in a child process confined as the reader is and
// returns its exit status (128 + the signal when a signal ended it).
int TEST_RunConfined(const std::function<int()>& body);
#endif

}  // namespace quenlor::jet

#endif  // QUENLOR_PLATFORM_JET_JET_FILE_H_
