// Why the caller cannot read a file, told the way an administrator fixes it
// (see cli_util.h).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fs/fs.h"
#include "tools/quenlor/cli_util.h"
#include "tools/quenlor/group_access.h"

namespace quenlor::cli {

std::string UserName(uid_t uid) {
  // The entry lies in static storage that a later lookup may overwrite, so the name is copied into
  // the returned string at once. An id without an account, such as 1234, comes back as "1234".
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string PermissionDenied(const std::string& path) {
  // An empty string means permission is not the problem: the file is readable, or access failed
  // for another reason, such as ENOENT. access judges by the real user id, not the effective one.
  if (::access(path.c_str(), R_OK) == 0 || errno != EACCES) return std::string();
  struct stat st {};
  if (!platform::fs::StatusOf(path, platform::fs::Links::kFollow, st).ok()) {
    // A directory on the way cannot be searched.
    return "permission denied on " + path + " (a directory above it cannot be searched by this user)";
  }
  char mode[8];
  // The mask leaves at most four octal digits, so the text and its NUL fit in the eight bytes;
  // 0640 prints as "0640".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string owner = UserName(st.st_uid);
  std::string readers = owner;
  if ((st.st_mode & S_IROTH) != 0) {
    readers = "everyone";
  } else if ((st.st_mode & S_IRGRP) != 0) {
    readers += " and the members of the group " + GroupName(st.st_gid);
  } else {
    readers += " only";
  }
  return "permission denied on " + path + " (owner " + owner + ":" + GroupName(st.st_gid) + ", mode " + mode +
         ": readable by " + readers + ")";
}

}  // namespace quenlor::cli
