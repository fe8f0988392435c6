// SPDX-License-Identifier: MIT
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
#ifndef GRADIENT_TESTS_TEMP_DIR_H
#define GRADIENT_TESTS_TEMP_DIR_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Gives a test a scratch directory of its own: the constructor creates it and operator/ names
// entries inside it. The free helpers read and write whole files at any path, throwing
// std::runtime_error on failure.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "gradient-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, which afterwards
    // holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
  }
  // A copy would hold the same path, and whichever object died first would delete the other's
  // directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // A test may have left the directory read-only, which would stop a non-root owner deleting its
    // entries.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  // Closing flushes, so a write error that appears only then is caught below.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

#endif  // GRADIENT_TESTS_TEMP_DIR_H
