/*
 * Ties a uniquely named folder to the lifetime of an object. The constructor throws when it cannot
 * make one, so a finished object has a folder to remove; the destructor restores permissions,
 * deletes the tree and ignores errors, since it must not throw.
 */
#include "sample/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace vantori::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path parent = (base != nullptr && base[0] != '\0') ? base : "/tmp";
  std::string pattern = (parent / "vantori-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", parent,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have left read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are skipped because permissions() follows them and could change a folder outside this
    // tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  ignored.clear();
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vantori::testing
