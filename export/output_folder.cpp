#include "export/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/places.h"
#include "platform/utf8.h"

namespace vantori {
namespace {

// The documents folder that xdg-user-dirs records as XDG_DOCUMENTS_DIR in user-dirs.dirs: a
// double-quoted "$HOME/..." or absolute path, backslash escaping the next character. None when the
// file, the line or a usable value is missing; "$HOME" alone means the user turned the folder off.
std::optional<std::filesystem::path> documentsFolder(const std::filesystem::path& home) {
  std::ifstream in(places::configHome() / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + kKey.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    static constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      std::string rest = value.substr(kHome.size());
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      found = rest.empty() ? std::nullopt : std::optional(home / rest);  // the last line wins
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::filesystem::path defaultOutputFolder() {
  const auto home = places::home();
  const auto cloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
  std::error_code error;
  if (std::filesystem::exists(cloud, error)) return cloud / "Tolvenar";
  return documentsFolder(home).value_or(home / "Documents") / "Tolvenar";
}

}  // namespace vantori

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

bool isDefaultOutputFolder(const std::filesystem::path& folder) {
  return outputFolderKey(folder) == outputFolderKey(defaultOutputFolder());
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
