// Little-endian integers in byte strings, the way Jet files and the
// reader's pipe store them. Pure functions; REQUIRES: the bytes addressed
// lie inside the string.
#ifndef QUENLOR_PLATFORM_JET_LE_BYTES_H_
#define QUENLOR_PLATFORM_JET_LE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlor::jet {

inline uint32_t GetLe8(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }
inline uint32_t GetLe16(std::string_view b, size_t at) { return GetLe8(b, at) | (GetLe8(b, at + 1) << 8); }
inline uint32_t GetLe32(std::string_view b, size_t at) { return GetLe16(b, at) | (GetLe16(b, at + 2) << 16); }

inline void PutLe8(std::string& b, size_t at, uint32_t v) { b[at] = static_cast<char>(v & 0xFF); }
inline void PutLe16(std::string& b, size_t at, uint32_t v) {
  PutLe8(b, at, v);
  PutLe8(b, at + 1, v >> 8);
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) {
  PutLe16(b, at, v & 0xFFFF);
  PutLe16(b, at + 2, v >> 16);
}

inline void AppendLe16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void AppendLe32(std::string& b, uint32_t v) {
  AppendLe16(b, v & 0xFFFF);
  AppendLe16(b, v >> 16);
}

}  // namespace quenlor::jet

#endif  // QUENLOR_PLATFORM_JET_LE_BYTES_H_
