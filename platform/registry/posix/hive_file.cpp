// Hive files: loading one whole, and the locked, atomic replacement that
// every writer goes through.
#include <dirent.h>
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

bool AllBlank(const std::string& bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

namespace reg {

fs::Status ReadHiveFile(const fs::OpenFile& file, const std::string& path, std::string& bytes) {
  return fs::ReadAll(file, path, kMaxHiveBytes, bytes);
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

fs::Status OpenHiveFile(const std::string& path, fs::OpenFile& file) {
  // Whoever may write in the directory could replace the file.
  fs::Status status = fs::CheckTrust(fs::DirectoryOf(path));
  if (status.ok()) status = fs::OpenRegular(path, fs::Links::kRefuse, file);
  if (status.ok()) status = fs::CheckTrust(path, file.st);
  if (!status.ok()) file.fd.Close();
  return status;
}

namespace {

// Reads the hive at `path` into `bytes`; false when there is none. Raises
// std::system_error for one that is refused or unreadable.
bool ReadTrustedHive(const std::string& path, std::string& bytes) {
  fs::OpenFile file;
  fs::Status status = OpenHiveFile(path, file);
  if (status.code() == fs::Code::kNotFound) return false;
  if (status.ok()) status = reg::ReadHiveFile(file, path, bytes);
  if (!status.ok()) status.Raise();
  return true;
}

}  // namespace

std::optional<Hive> LoadHiveFile(const std::string& path, HKEY root) {
  std::string bytes;
  if (!ReadTrustedHive(path, bytes)) return std::nullopt;
  Hive hive;
  reg::ApplyHiveFileText(bytes, root, hive);
  return hive;
}

namespace {

// Removes the temporary files that writers killed before their rename left
// beside `path` ("<name>.tmp-XXXXXX"). REQUIRES: the writers' lock is held,
// so no live writer has one open.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = fs::DirectoryOf(path);
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + ".tmp-";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;  // best effort: the write itself decides
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      stale.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) ::unlink((dir + "/" + name).c_str());
}

}  // namespace

void ModifyHiveFile(const std::string& path, HKEY root, const std::function<void(Hive&)>& change) {
  // Writers serialise on a sibling lock file: the hive file itself is
  // replaced, so a lock on it would not survive the rename.
  const std::string lock_path = path + ".lock";
  fs::OpenFile lock_file;
  const fs::Status locked = fs::OpenOrCreateRegular(lock_path, 0600, lock_file);
  if (!locked.ok()) locked.Raise();
  const fs::Fd& lock = lock_file.fd;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fs::RaisePosixError("locking " + lock_path);
  }
  RemoveStaleTemporaries(path);

  Hive hive;
  std::string bytes;
  if (ReadTrustedHive(path, bytes)) reg::ApplyHiveFileText(bytes, root, hive);
  change(hive);
  const std::string text = WriteRegText(hive, reg::FileRoot(root), u"");

  const fs::Status written = fs::ReplaceFile(path, text, 0644);
  if (!written.ok()) written.Raise();
}

}  // namespace quenlor::platform
