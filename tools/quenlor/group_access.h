// Sharing an embedded machine root with a service group (POSIX): what
// `quenlor init --group` and `quenlor group` do (implemented in
// init_root.cpp).
#ifndef QUENLOR_TOOLS_QUENLOR_GROUP_ACCESS_H_
#define QUENLOR_TOOLS_QUENLOR_GROUP_ACCESS_H_

#include <sys/types.h>

#include <string>

namespace quenlor::cli {

// The group id of a group given by name or number; raises
// std::runtime_error for a group the system does not know.
gid_t ResolveGroup(const std::string& group);

// Gives the members of `gid` read access to an embedded database and the
// settings that open it, and nothing more: quenlor.conf, the database and
// any -journal, -wal and -shm beside it get that group and mode 0640, and the
// machine root and the database's directory, where the group cannot search
// them yet, get that group and its r-x (others' bits stay). Links are not
// followed. The database should use the rollback journal already
// (engines::Journal::kRollback): the write-ahead log needs its readers to
// write. Raises std::runtime_error.
void ShareWithGroup(const std::string& root, const std::string& settings_path, const std::string& database,
                    gid_t gid);

// The name of a user or group, or its number when the system has no name
// for it (posix/file_access.cpp).
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

}  // namespace quenlor::cli

#endif  // QUENLOR_TOOLS_QUENLOR_GROUP_ACCESS_H_
