// Reads one named section of an ELF file from disk, without loading it.
//
// Component libraries carry data that tools read from the file itself: the
// self-registration mark with the version entries (".quenlor_version") and
// the type library (".quenlor_typelib"). Pure function; thread-safe.
#ifndef QUENLOR_PLATFORM_COM_ELF_SECTION_H_
#define QUENLOR_PLATFORM_COM_ELF_SECTION_H_

#include <optional>
#include <string>

namespace quenlor::com {

// The bytes of section `name` of the 64-bit ELF file at `path`; nullopt when
// the file cannot be read, is not such a file, or has no such section.
std::optional<std::string> ReadElfSection(const std::string& path, const std::string& name);

}  // namespace quenlor::com

#endif  // QUENLOR_PLATFORM_COM_ELF_SECTION_H_
