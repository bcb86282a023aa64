// Files as the platform layers read them (see fs.h): what every backend
// shares (errors, path text).
#include "platform/fs/fs.h"

#include <cstring>
#include <system_error>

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

}  // namespace quenlor::platform::fs
