#include "storage/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace vantori::Paths {
namespace {

namespace fs = std::filesystem;

// Creates `folder` (and its missing parents) with the folder itself owner-only whatever the
// umask: it holds the pairing secret and the export state.
void createPrivate(const fs::path& folder) {
  std::error_code ignored;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) (void)::chmod(folder.c_str(), 0700);
}

// Seeds `to` with every direct entry of `from` (hidden names included), once: as soon as anything
// stands at `to`, nothing is copied again. The legacy folder is only read.
void migrateLegacyFolder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (fs::exists(to, error) || error) return;
  if (!fs::exists(from, error)) return;
  createPrivate(to);
  error.clear();
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // Symbolic links are copied as links, not followed out of the folder.
    fs::copy(it->path(), to / it->path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ignored);
  }
}

// Narrows our own folder to owner-only when others may enter it; never through a link.
void narrow(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
  ::close(fd);
}

}  // namespace

SupportLocation locate(const std::optional<std::string>& named, const fs::path& dataHome) {
  if (named) return {fs::path(*named), std::nullopt};
  return {dataHome / "VantoriSync", dataHome / "TolvenarSync"};
}

fs::path support(const SupportLocation& location) {
  const fs::path& result = location.folder;
  if (!location.legacy) {
    // An empty name is the working directory, which already exists. A folder the user names is
    // made private when we create it, but never narrowed: it may be shared.
    if (!result.empty()) createPrivate(result);
    return result;
  }
  migrateLegacyFolder(*location.legacy, result);
  createPrivate(result);
  narrow(result);
  return result;
}

}  // namespace vantori::Paths
