// Test support: a machine root in a fresh temporary directory.
//
// TempRoot makes the directory, points QUENLOR_ROOT at it for its lifetime
// and removes it (recursively) afterwards. The layout is not created: tests
// build what they need with the helpers, or with `quenlor init`.
#ifndef QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_
#define QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quenlor::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "quenlor-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) std::abort();
    path_ = made;
    const char* old = std::getenv("QUENLOR_ROOT");
    if (old != nullptr) old_root_ = old, had_old_root_ = true;
    ::setenv("QUENLOR_ROOT", path_.c_str(), 1);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    if (had_old_root_) {
      ::setenv("QUENLOR_ROOT", old_root_.c_str(), 1);
    } else {
      ::unsetenv("QUENLOR_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file under the root (parents created) with the given mode.
  void Write(std::string_view rel, std::string_view bytes, mode_t mode = 0600) const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(p.c_str(), mode);
  }

 private:
  std::string path_;
  std::string old_root_;
  bool had_old_root_ = false;
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_
