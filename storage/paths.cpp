#include "storage/paths.h"

#include <cstdlib>
#include <system_error>

#include "platform/places.h"

namespace vantori::Paths {
namespace {

namespace fs = std::filesystem;

// Seeds `to` with every direct entry of `from` (hidden names included), once: as soon as anything
// stands at `to`, nothing is copied again. The legacy folder is only read.
void migrateLegacyFolder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (fs::exists(to, error) || error) return;
  if (!fs::exists(from, error)) return;
  fs::create_directories(to, error);
  error.clear();
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // Symbolic links are copied as links, not followed out of the folder.
    fs::copy(it->path(), to / it->path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ignored);
  }
}

}  // namespace

fs::path support() {
  if (const char* value = std::getenv("VANTORI_SYNC_HOME"); value != nullptr) {
    // Taken as given; an empty value names the working directory, which already exists.
    fs::path result(value);
    std::error_code ignored;
    if (!result.empty()) fs::create_directories(result, ignored);
    return result;
  }
  const fs::path base = places::dataHome();
  fs::path result = base / "VantoriSync";
  migrateLegacyFolder(base / "TolvenarSync", result);
  std::error_code ignored;
  fs::create_directories(result, ignored);
  return result;
}

}  // namespace vantori::Paths
