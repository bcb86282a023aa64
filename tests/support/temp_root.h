// Test support: a machine root in a fresh temporary directory.
//
// TempRoot makes the directory, points QUENLOR_ROOT at it for its lifetime
// and removes it (recursively) afterwards. The layout is not created: tests
// build what they need with the helpers, or with `quenlor init`.
#ifndef QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_
#define QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace quenlor::testing {

class TempRoot {
 public:
  TempRoot() {
    // A fresh directory of our own (create_directory fails on a name taken).
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; path_.empty(); ++attempt) {
      if (attempt == 100) std::abort();
      char name[32];
      std::snprintf(name, sizeof name, "quenlor-test-%08x%08x", random(), random());
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) path_ = (base / name).string();
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    const char* old = std::getenv("QUENLOR_ROOT");
    if (old != nullptr) old_root_ = old, had_old_root_ = true;
    SetEnvironment("QUENLOR_ROOT", path_.c_str());
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    SetEnvironment("QUENLOR_ROOT", had_old_root_ ? old_root_.c_str() : nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Sets (or with null, removes) an environment variable.
  static void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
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
    ::chmod(p.string().c_str(), mode);
  }

 private:
  std::string path_;
  std::string old_root_;
  bool had_old_root_ = false;
};

}  // namespace quenlor::testing

#endif  // QUENLOR_TESTS_SUPPORT_TEMP_ROOT_H_
