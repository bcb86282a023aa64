// What each file backend gives the shared part of platform/fs (fs.cpp);
// not for use outside platform/fs.
#ifndef QUENLOR_PLATFORM_FS_FS_BACKEND_H_
#define QUENLOR_PLATFORM_FS_FS_BACKEND_H_

#include <cstddef>
#include <cstdint>

#include "platform/fs/fs.h"

namespace quenlor::platform::fs {

// Fd::Close is the backend's (close, or the C runtime's _close).
//
// Reads up to `length` bytes at `offset` of `file` into `out`: how many
// arrived (0 at the end of the file), or -1 with `error` set to an errno.
// An interrupted call is retried.
ptrdiff_t PositionalRead(const Fd& file, char* out, size_t length, int64_t offset, int& error);

}  // namespace quenlor::platform::fs

#endif  // QUENLOR_PLATFORM_FS_FS_BACKEND_H_
