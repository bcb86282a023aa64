// The component library on POSIX systems (see component_library.h): a
// shared object that carries the self-registration mark, loaded with dlopen.
#include "tools/quenlor/component_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/com/elf_section.h"
#include "quenlor/quenlor_com.h"
#include "tools/quenlor/commands.h"
#include "tools/quenlor/installed_dirs.h"

namespace quenlor::cli {

// The running binary is found through the link /proc/self/exe, so starting quenlor through a
// symlink still searches beside the real file. The first candidate that is a regular file wins, so
// a build tree's library is preferred to an installed one. An empty result means that neither was
// found or the link could not be read.
std::string DefaultComponentLibrary() {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the NUL stored at self[n].
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  // Beside quenlor in a build tree; where the installation puts it, relative
  // to the installed quenlor, otherwise.
  for (const auto& candidate :
       {dir / "libQuenlor.so", dir / QUENLOR_INSTALLED_COMPONENT_DIR / "libQuenlor.so"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return std::filesystem::weakly_canonical(candidate, ec).string();
    }
  }
  return {};
}

namespace {

// True when the file's version entries include "OLESelfRegister".
bool HasSelfRegisterMark(const std::string& path) {
  const auto mark = com::ReadElfSection(path, ".quenlor_version");
  if (!mark) return false;
  size_t start = 0;
  // Entries are separated by NULs: for "A\0OLESelfRegister\0" the first pass takes "A" (end 1),
  // the second starts at 2, ends at 17 and matches. Whole entries are compared, so a longer one
  // that merely contains the mark does not count.
  while (start < mark->size()) {
    const size_t end = mark->find('\0', start);
    const std::string_view entry(mark->data() + start,
                                 (end == std::string::npos ? mark->size() : end) - start);
    if (entry == "OLESelfRegister") return true;
    // The last entry may lack its NUL; it has been compared by now, and adding one to npos would
    // wrap start to 0 and loop forever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Owns the dlopen handle: destroying the object drops it, so nothing obtained from the library may
// be used afterwards.
class SharedObject : public LoadedComponentLibrary {
 public:
  explicit SharedObject(void* handle) : handle_(handle) {}
  ~SharedObject() override { ::dlclose(handle_); }
  std::optional<int32_t> Call(const char* name) override {
    auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle_, name));
    // An empty optional means the symbol is absent, which keeps it apart from any code the
    // function itself returns.
    if (fn == nullptr) return std::nullopt;
    return fn();
  }

 private:
  void* handle_;
};

}  // namespace

const ComponentLibraryWords& ComponentLibraryWordsHere() {
  static const ComponentLibraryWords words{
      "no component library found beside this program; name one",
      "Register a component library in the machine's registry, so that it is created by ProgID",
      "Remove exactly the keys that regsvr wrote for a component library",
      "path of the component library (default: the one beside quenlor, else the installed one)",
      "quenlor --root /srv/q regsvr /usr/lib/x86_64-linux-gnu/quenlor/libQuenlor.so",
      "quenlor --root /srv/q unregsvr /usr/lib/x86_64-linux-gnu/quenlor/libQuenlor.so",
      "quenlor typelib /usr/lib/x86_64-linux-gnu/quenlor/libQuenlor.so",
  };
  return words;
}

std::unique_ptr<LoadedComponentLibrary> LoadedComponentLibrary::Load(std::string& path, std::string& failure) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
    failure = path + ": no such file";
    return nullptr;
  }
  // An absolute path contains a slash, so dlopen opens this very file; a bare "libQuenlor.so"
  // would be searched for in the library directories instead. The caller sees the rewritten path
  // too.
  path = absolute.string();
  // Checked by reading the file, before dlopen, because loading already runs the library's
  // initializers.
  if (!HasSelfRegisterMark(path)) {
    failure = path + " is not marked as self-registering (no OLESelfRegister entry)";
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* why = ::dlerror();
    failure = path + " could not be loaded: " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  return std::make_unique<SharedObject>(handle);
}

}  // namespace quenlor::cli
