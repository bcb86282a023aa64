// Reads a named section of a 64-bit ELF file through its section headers.
#include "platform/com/elf_section.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace quenlor::com {

namespace {

// Finds a section by reading, in turn, the file header, the section header table, the name table
// and the bytes of the first section whose name matches, checking each range against the file size
// before memory is sized from it. ReadAt succeeds only when the full size arrives; clearing the
// stream state first keeps an earlier short read from blocking the seek.
bool ReadAt(std::ifstream& in, uint64_t offset, void* out, uint64_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<uint64_t>(in.gcount()) == size;
}

}  // namespace

std::optional<std::string> ReadElfSection(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<uint64_t>(in.tellg());
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  // The structs are used as read, with no byte swapping, so only little-endian files pass.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  // Comparing with the space left avoids a sum that could wrap: in a 1000-byte file, two 64-byte
  // headers at offset 900 need 128 bytes but have 100, so the file is refused.
  if (eh.e_shoff > file_size ||
      uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > file_size - eh.e_shoff) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return std::nullopt;
  }
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  if (strtab.sh_offset > file_size || strtab.sh_size > file_size - strtab.sh_offset) {
    return std::nullopt;
  }
  std::string names(strtab.sh_size, '\0');
  if (!ReadAt(in, strtab.sh_offset, names.data(), names.size())) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= names.size()) continue;
    if (std::strncmp(names.c_str() + s.sh_name, name.c_str(), names.size() - s.sh_name) != 0)
      continue;
    // Such a section occupies no bytes in the file, so it counts as found but empty.
    if (s.sh_type == SHT_NOBITS) return std::string();
    if (s.sh_offset > file_size || s.sh_size > file_size - s.sh_offset) return std::nullopt;
    std::string bytes(s.sh_size, '\0');
    if (!ReadAt(in, s.sh_offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace quenlor::com
