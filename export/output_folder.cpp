#include "export/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/utf8.h"

namespace vantori {

std::string outputFolderKey(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) absolute = folder;
  absolute = absolute.lexically_normal();
  // "/a/b/" names the folder "/a/b"; the root stays "/".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return utf8::repair(absolute.string());
}

bool isDefaultOutputFolder(const std::filesystem::path& folder, const std::filesystem::path& defaultFolder) {
  return outputFolderKey(folder) == outputFolderKey(defaultFolder);
}

std::error_code createOutputFolder(const std::filesystem::path& folder, bool ownFolder) {
  std::error_code error;
  if (!ownFolder) {
    std::filesystem::create_directories(folder, error);
    return error;
  }
  std::filesystem::path path = folder;
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/b/" is "a/b"
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) return error;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  struct stat link{};
  if (::lstat(path.c_str(), &link) != 0) return {errno, std::generic_category()};
  if (S_ISLNK(link.st_mode)) {
    // Followed, as for any folder, but never narrowed through: the link says the user placed it.
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0) return {errno, std::generic_category()};
    return S_ISDIR(target.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (!S_ISDIR(link.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  const FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return {errno, std::generic_category()};
  struct stat info{};
  if (::fstat(opened.get(), &info) != 0) return {errno, std::generic_category()};
  // Only the user's own folder is narrowed; older versions left it (and its files) open to all.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::fchmod(opened.get(), info.st_mode & 0700) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace vantori
