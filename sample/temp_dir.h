#pragma once

#include <filesystem>

namespace vantori::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it at the end of scope.
// Throws std::filesystem::filesystem_error when the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantori::testing
