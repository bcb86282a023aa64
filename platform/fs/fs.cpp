// Files as the platform layers read them (see fs.h): what every backend
// shares (errors, path text, the bounded reads over the backend's
// positional read, fs_backend.h).
#include "platform/fs/fs.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fs/fs_backend.h"

namespace quenlor::platform::fs {

namespace {

// A system error whose text is the Status message as it stands (which
// already ends in the errno's description where there is one).
class FileError : public std::system_error {
 public:
  FileError(int error_number, std::string message)
      : std::system_error(error_number, std::generic_category()), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { Close(); }

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Status::Raise() const { throw FileError(error_number_, message_); }

Status PosixError(const std::string& context, int error_number) {
  Code code = Code::kFailed;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      code = Code::kNotFound;
      break;
    case EACCES:
    case EPERM:
      code = Code::kDenied;
      break;
    default:
      break;
  }
  return Status(code, error_number, context + ": " + std::strerror(error_number));
}

void RaisePosixError(const std::string& context, int error_number) {
  throw std::system_error(error_number, std::generic_category(), context);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// One body for both kinds of buffer; the chunk the bytes pass through is
// wiped on every way out, as it may hold a secret.
template <class Buffer>
Status ReadAllInto(const OpenFile& file, const std::string& path, size_t max_bytes, Buffer& bytes) {
  bytes.clear();
  const auto size = static_cast<unsigned long long>(file.st.st_size);
  auto too_large = [&] {
    bytes.clear();
    return Status(Code::kTooLarge, EFBIG,
                  path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (size > max_bytes) return too_large();
  bytes.reserve(static_cast<size_t>(size));
  char chunk[65536];
  struct ChunkWiper {
    char* chunk;
    size_t used = 0;
    ~ChunkWiper() { WipeBytes(chunk, used); }
  } wiper{chunk};
  int64_t offset = 0;
  while (true) {
    // One byte past the bound tells a file that grew from one that did not.
    const size_t room = max_bytes - bytes.size() + 1;
    int error = 0;
    const ptrdiff_t n =
        PositionalRead(file.fd, chunk, room < sizeof chunk ? room : sizeof chunk, offset, error);
    if (n < 0) {
      bytes.clear();
      return PosixError(path, error);
    }
    if (n == 0) return Status();
    if (static_cast<size_t>(n) > wiper.used) wiper.used = static_cast<size_t>(n);
    bytes.append(std::string_view(chunk, static_cast<size_t>(n)));
    offset += n;
    if (bytes.size() > max_bytes) return too_large();
  }
}

}  // namespace

Status ReadAll(const OpenFile& file, const std::string& path, size_t max_bytes, std::string& bytes) {
  return ReadAllInto(file, path, max_bytes, bytes);
}

Status ReadAll(const OpenFile& file, const std::string& path, size_t max_bytes, Secret& bytes) {
  return ReadAllInto(file, path, max_bytes, bytes);
}

Status ReadAt(const Fd& file, const std::string& path, int64_t offset, char* out, size_t length,
              size_t& got) {
  got = 0;
  while (got < length) {
    int error = 0;
    const ptrdiff_t n = PositionalRead(file, out + got, length - got, offset + static_cast<int64_t>(got), error);
    if (n < 0) return PosixError(path, error);
    if (n == 0) break;  // end of file
    got += static_cast<size_t>(n);
  }
  return Status();
}

Status FreeBytes(const std::string& directory, uint64_t& bytes) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(directory, error);
  if (error) return PosixError("asking the free space of " + directory, error.value());
  bytes = static_cast<uint64_t>(space.available);
  return Status();
}

Status RemoveStrayTemporaries(const std::string& path, size_t& removed) {
  removed = 0;
  const std::string directory = DirectoryOf(path);
  const std::string prefix = std::filesystem::path(path).filename().string() + ".tmp-";
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return PosixError("listing " + directory, error.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return PosixError("listing " + directory, error.value());
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    // mkstemp's six characters, or the Windows backend's twelve.
    if ((suffix.size() != 6 && suffix.size() != 12) ||
        suffix.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
            std::string_view::npos) {
      continue;
    }
    const std::string stray = JoinPath(directory, name);
    OpenFile file;
    if (!OpenRegular(stray, Links::kRefuse, file).ok() || !CheckTrust(stray, file.st, 0).ok()) continue;
    file.fd.Close();
    const Status gone = RemoveFile(stray);
    if (!gone.ok()) return gone;
    ++removed;
  }
  return Status();
}

}  // namespace quenlor::platform::fs
