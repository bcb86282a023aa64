// Files on Windows (see fs.h).
//
// Files are opened with CreateFileW (paths are UTF-8 here, UTF-16 for the
// system) and then held as C runtime descriptors over their handles, so
// that Fd means the same on every backend. What the POSIX backend says
// with owners and mode bits is said here with the file's security
// descriptor: a trusted file or directory is owned by SYSTEM, the
// Administrators group or the user the process runs as, and grants no
// write access (nor read access, where `forbidden` includes S_IROTH) to
// Everyone, Users, Authenticated Users or Interactive. Files this backend
// creates get a protected DACL of just that shape. Replacement writes a
// temporary file beside the target, flushes it (FlushFileBuffers) and moves
// it over the target with MOVEFILE_WRITE_THROUGH, which returns only once
// the move is on disk; the directory needs no sync of its own. Unlike
// rename(), the move fails while another handle holds the target open (its
// readers share deletion, but the name stays until they close it): a
// writer then reports the failure and the old file stays whole.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
// The system headers name their own ReplaceFile; ours is fs::ReplaceFile.
#undef ReplaceFile

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "platform/codepage/win32/wide.h"
#include "platform/coding/coding.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_backend.h"
#include "platform/random/random.h"

namespace quenlor::platform::fs {

namespace {

// The errno a system error code stands for.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The Status for a failed system call on `context`: the errno it stands for,
// and the system's own number in the message.
Status Win32Error(const std::string& context, DWORD error) {
  Status status = PosixError(context, ErrnoOf(error));
  return Status(status.code(), status.error_number(),
                status.message() + " (system error " + std::to_string(error) + ")");
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle Take(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

HANDLE OsHandle(const Fd& fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())); }

// The user the process runs as, in SDDL's string form ("S-1-5-21-...").
std::wstring ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return std::wstring();
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::wstring();
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// A security descriptor for a new file or directory (S_IFDIR in `mode`):
// full control for SYSTEM, the Administrators group and the process's user;
// reading for Users when `mode` lets others read. A directory passes these
// entries on to what is created in it. When the descriptor cannot be made,
// nothing is created (ok() is false): a file must never fall back to the
// default access of its folder.
struct NewFileSecurity {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  explicit NewFileSecurity(mode_t mode) {
    const std::wstring user = ProcessUserSid();
    // Containers pass the entries on to what is made in them.
    const wchar_t* inherit = (mode & S_IFDIR) != 0 ? L"OICI" : L"";
    std::wstring sddl = std::wstring(L"D:P(A;") + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    if (!user.empty()) sddl += std::wstring(L"(A;") + inherit + L";FA;;;" + user + L")";
    // Reading (and, for a folder, listing and entering it): FILE_GENERIC_READ
    // and FILE_GENERIC_EXECUTE.
    if ((mode & (S_IRGRP | S_IROTH)) != 0) sddl += std::wstring(L"(A;") + inherit + L";0x1200a9;;;BU)";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                               nullptr)) {
      attributes.lpSecurityDescriptor = descriptor;
    } else {
      error = ::GetLastError();
    }
  }
  bool ok() const { return descriptor != nullptr; }
  DWORD error = 0;
  ~NewFileSecurity() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
  NewFileSecurity(const NewFileSecurity&) = delete;
  NewFileSecurity& operator=(const NewFileSecurity&) = delete;
};

// Checks what CreateFileW opened and hands it over as a descriptor.
Status FinishOpen(const std::string& path, Handle handle, Links links, int crt_flags, OpenFile& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  }
  if (!::GetFileInformationByHandle(handle.get(), &info)) return Win32Error(path, ::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && links == Links::kRefuse) {
    return Status(Code::kNotRegular, ELOOP, path + ": a symbolic link, which is not followed here");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), crt_flags | _O_BINARY);
  if (fd < 0) return PosixError(path, errno);
  handle.release();
  file.fd = Fd(fd);
  file.st = {};
  file.st.st_mode = _S_IFREG | 0600;
  file.st.st_size = static_cast<off_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  file.st.st_nlink = static_cast<short>(info.nNumberOfLinks);
  return Status();
}

// A directory cannot be opened as a file at all (the system says "access
// denied"): it is what is there that is wrong, not the right to it.
Status OpenFailed(const std::string& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(Utf8ToWide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
    }
  }
  return Win32Error(path, error);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status WriteAll(HANDLE handle, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return Win32Error("writing " + path, ::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  return Status();
}

// A name beside `path` for a temporary file: "<path>.tmp-" and 12 random
// hex digits.
std::string TemporaryName(const std::string& path) {
  unsigned char bytes[6] = {};
  SystemRandom(bytes, sizeof bytes);
  std::string name = path + ".tmp-";
  for (unsigned char b : bytes) AppendHexByte(name, b);
  return name;
}

// The well-known groups that stand for "others" in the trust rule.
bool IsBroadGroup(PSID sid) {
  static const WELL_KNOWN_SID_TYPE kBroad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
                                               WinInteractiveSid};
  for (WELL_KNOWN_SID_TYPE type : kBroad) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

bool IsTrustedOwner(PSID owner) {
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  const std::wstring user = ProcessUserSid();
  wchar_t* text = nullptr;
  if (user.empty() || !::ConvertSidToStringSidW(owner, &text)) return false;
  const bool same = user == text;
  ::LocalFree(text);
  return same;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "an unknown owner";
  std::string utf8 = WideToUtf8(text);
  ::LocalFree(text);
  return utf8;
}

}  // namespace

ptrdiff_t PositionalRead(const Fd& file, char* out, size_t length, int64_t offset, int& error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
  DWORD got = 0;
  if (!::ReadFile(OsHandle(file), out, chunk, &got, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    error = ErrnoOf(code);
    return -1;
  }
  return static_cast<ptrdiff_t>(got);
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::_close(fd_);
  fd_ = -1;
  return rc;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '\\';
  path += name;
  return path;
}

Status OpenRegular(const std::string& path, Links links, OpenFile& file) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (links == Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle handle = Take(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags,
                                     nullptr));
  if (!handle) return OpenFailed(path, ::GetLastError());
  return FinishOpen(path, std::move(handle), links, _O_RDONLY, file);
}

Status OpenOrCreateRegular(const std::string& path, mode_t mode, OpenFile& file) {
  NewFileSecurity security(mode);
  if (!security.ok()) return Win32Error("making the access list for " + path, security.error);
  Handle handle = Take(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                     &security.attributes, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return OpenFailed(path, ::GetLastError());
  return FinishOpen(path, std::move(handle), Links::kRefuse, _O_RDWR, file);
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, Replace replace) {
  const std::string temp = TemporaryName(path);
  const std::wstring wide_temp = Utf8ToWide(temp);
  NewFileSecurity security(mode);
  if (!security.ok()) return Win32Error("making the access list for " + path, security.error);
  Handle out = Take(::CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, &security.attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return Win32Error("creating a temporary file beside " + path, ::GetLastError());
  Status status = WriteAll(out.get(), bytes, temp);
  if (status.ok() && !::FlushFileBuffers(out.get())) status = Win32Error("syncing " + temp, ::GetLastError());
  out.reset();
  if (status.ok()) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace == Replace::kAlways ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(wide_temp.c_str(), Utf8ToWide(path).c_str(), flags)) {
      status = Win32Error((replace == Replace::kAlways ? "replacing " : "creating ") + path, ::GetLastError());
    }
  }
  if (!status.ok()) ::DeleteFileW(wide_temp.c_str());
  return status;
}

Status SyncDirectory(const std::string&) {
  // A move with MOVEFILE_WRITE_THROUGH is durable when it returns.
  return Status();
}

Status CheckTrust(const std::string& path, const struct stat&, mode_t forbidden) {
  return CheckTrust(path, forbidden);
}

Status CheckTrust(const std::string& path, mode_t forbidden) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = Utf8ToWide(path);
  const DWORD rc = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Win32Error(path, rc);
  std::unique_ptr<void, decltype(&::LocalFree)> hold(descriptor, &::LocalFree);
  if (owner == nullptr || !IsTrustedOwner(owner)) {
    return Status(Code::kUntrusted, EPERM,
                  path + " is owned by " + SidText(owner) +
                      "; only SYSTEM, the Administrators group or the user this program runs as is trusted");
  }
  if (dacl == nullptr) {
    return Status(Code::kUntrusted, EPERM, path + " has no access list, so everyone can change it; it is not trusted");
  }
  constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                           FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  const bool check_read = (forbidden & (S_IROTH | S_IRGRP)) != 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!IsBroadGroup(sid)) continue;
    if ((allowed->Mask & kWrite) != 0) {
      return Status(Code::kUntrusted, EPERM,
                    path + " (owner " + SidText(owner) + "): " + SidText(sid) + " can write it, so it is not trusted");
    }
    if (check_read && (allowed->Mask & kRead) != 0) {
      return Status(Code::kUntrusted, EPERM,
                    path + " (owner " + SidText(owner) + "): " + SidText(sid) + " can read it, so it is not trusted");
    }
  }
  return Status();
}

Status IdentifyRegular(const std::string& path, FileId& id) {
  // No access asked for: the identity can be read even of a file opened
  // exclusively elsewhere.
  Handle handle = Take(::CreateFileW(Utf8ToWide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return Win32Error(path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return Win32Error(path, ::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Status(Code::kNotRegular, EINVAL, path + ": not a regular file");
  }
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return Status();
}

// Not here (see fs.h): callers check the path each time.
std::unique_ptr<PathWatch> WatchPath(const std::string&, const FileId&) { return nullptr; }

Status CreateNewFile(const std::string& path, mode_t mode) {
  NewFileSecurity security(mode);
  if (!security.ok()) return Win32Error("making the access list for " + path, security.error);
  Handle handle = Take(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, &security.attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return Win32Error(path, ::GetLastError());
  return Status();
}

Status MakeDirectory(const std::string& path, mode_t mode) {
  NewFileSecurity security(static_cast<mode_t>(mode | S_IFDIR));
  if (!security.ok()) return Win32Error("making the access list for " + path, security.error);
  if (!::CreateDirectoryW(Utf8ToWide(path).c_str(), &security.attributes)) {
    return Win32Error("creating " + path, ::GetLastError());
  }
  return Status();
}

Status StatusOf(const std::string& path, Links, struct stat& st) {
  struct _stat64 wide_st {};
  if (::_wstat64(Utf8ToWide(path).c_str(), &wide_st) != 0) return PosixError(path, errno);
  st = {};
  st.st_mode = static_cast<decltype(st.st_mode)>(wide_st.st_mode);
  st.st_size = static_cast<decltype(st.st_size)>(wide_st.st_size);
  st.st_mtime = static_cast<decltype(st.st_mtime)>(wide_st.st_mtime);
  return Status();
}

Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Utf8ToWide(path).c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Win32Error("removing " + path, error);
  }
  return Status();
}

Status KeepGroup(const std::string&, const struct stat&) { return Status(); }

Status LinkNew(const std::string& existing, const std::string& path) {
  if (!::CreateHardLinkW(Utf8ToWide(path).c_str(), Utf8ToWide(existing).c_str(), nullptr)) {
    return Win32Error("creating " + path, ::GetLastError());
  }
  return Status();
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Win32Error("replacing " + to, ::GetLastError());
  }
  return Status();
}

namespace {

// Takes `length` bytes at `offset` of the opened file for writing, without
// waiting; the lock goes with the handle.
Status LockOpened(const std::string& path, const Fd& fd, uint64_t offset, uint64_t length) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!::LockFileEx(OsHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return Status(Code::kFailed, kLockHeldElsewhere, path + ": held by another process");
    }
    return Win32Error("locking " + path, error);
  }
  return Status();
}

}  // namespace

Status LockFile(const std::string& path, mode_t mode, FileLock& lock) {
  lock.Release();
  OpenFile file;
  if (const Status opened = OpenOrCreateRegular(path, mode, file); !opened.ok()) return opened;
  if (const Status locked = LockOpened(path, file.fd, 0, ~uint64_t{0}); !locked.ok()) return locked;
  lock.fd_ = std::move(file.fd);
  return Status();
}

Status LockBytes(const std::string& path, int64_t offset, int64_t length, FileLock& lock) {
  lock.Release();
  Handle handle = Take(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return OpenFailed(path, ::GetLastError());
  OpenFile file;
  if (const Status opened = FinishOpen(path, std::move(handle), Links::kRefuse, _O_RDWR, file); !opened.ok()) {
    return opened;
  }
  const Status locked =
      LockOpened(path, file.fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  if (!locked.ok()) return locked;
  lock.fd_ = std::move(file.fd);
  return Status();
}

}  // namespace quenlor::platform::fs
