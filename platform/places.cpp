/*
 * Resolves the user's base folders from the environment. The three XDG lookups share xdgOr, which
 * falls back to a folder below home(); nothing is cached or created here.
 */
#include "platform/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vantori::places {
namespace {

std::filesystem::path xdgOr(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // The XDG base directory rules ignore relative values.
  if (value != nullptr && value[0] == '/') return value;
  return home() / fallback;
}

}  // namespace

std::filesystem::path home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are checked. pw_dir points into
  // buffer; the returned path copies it before buffer is destroyed.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path dataHome() { return xdgOr("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path configHome() { return xdgOr("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path cacheHome() { return xdgOr("XDG_CACHE_HOME", ".cache"); }

}  // namespace vantori::places
