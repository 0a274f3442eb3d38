/*
 * Turns a map of environment variables into the folders the program uses. Places::from resolves
 * home first, since the later fallbacks build on it; config must then come before documents, whose
 * user-dirs.dirs lies there, and data before vcards and support. Variables are looked up in the
 * map passed in, so a caller can supply a made-up one, while processEnvironment captures the real
 * one. Unusable values lead to a fallback or an empty optional, not an error.
 */
#include "session/places.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "db/messages_source.h"

extern char** environ;

namespace vantori {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const Environment& environment, const char* name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

fs::path homeOf(const Environment& environment) {
  if (auto value = variable(environment, "HOME"); value && !value->empty()) return *value;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry also returns 0, with result left null, so both are tested. pw_dir
  // points into buffer and is copied into the returned path before buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

fs::path xdgOr(const Environment& environment, const char* name, const fs::path& home, const char* fallback) {
  // The XDG base directory rules ignore relative values.
  if (auto value = variable(environment, name); value && value->starts_with('/')) return *value;
  return home / fallback;
}

// The documents folder that xdg-user-dirs records in user-dirs.dirs; none when the file, the
// line or a usable value is missing.
std::optional<fs::path> recordedDocuments(const fs::path& config, const fs::path& home) {
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + kKey.size(); i < line.size(); ++i) {
      // An escaped quote does not end the value: a\"b reads as a"b. A backslash that ends the line
      // is kept as it is, and the line is then dropped as unclosed.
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
    // The character after $HOME must be a slash or the end, so "$HOMEX/Docs" is not taken for a
    // path under home.
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      // Leading slashes have to go because joining an absolute path would discard home: "/Docs"
      // becomes "Docs", giving home/Docs.
      std::string rest = value.substr(kHome.size());
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      found = rest.empty() ? std::nullopt : std::optional(home / rest);  // the last line wins
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Only the first equals sign splits, so "A=b=c" stores "b=c" under A.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of a name given twice is the one getenv finds.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

Places Places::from(const Environment& environment) {
  Places places;
  places.home = homeOf(environment);
  places.config = xdgOr(environment, "XDG_CONFIG_HOME", places.home, ".config");
  places.data = xdgOr(environment, "XDG_DATA_HOME", places.home, ".local/share");
  places.cache = xdgOr(environment, "XDG_CACHE_HOME", places.home, ".cache");
  if (auto value = variable(environment, "XDG_RUNTIME_DIR"); value && value->starts_with('/')) places.runtime = *value;
  places.documents = recordedDocuments(places.config, places.home).value_or(places.home / "Documents");
  places.cloudDrive = places.home / "Library/Mobile Documents/com~apple~CloudDocs";
  places.messagesSource = MessagesSource::defaultPath(places.home);
  places.vcards = places.data / "contacts";
  places.support = Paths::locate(variable(environment, "VANTORI_SYNC_HOME"), places.data);
  return places;
}

fs::path Places::cacheFolder() const { return MessagesSource::cacheFolder(cache); }

fs::path Places::settingsFile() const { return config / "VantoriSync" / "VantoriSync.json"; }

fs::path Places::defaultOutputFolder() const {
  std::error_code error;
  // With the error argument a failed lookup counts as absent instead of throwing, and documents is
  // used.
  if (fs::exists(cloudDrive, error)) return cloudDrive / "Tolvenar";
  return documents / "Tolvenar";
}

fs::path Places::supportFolder() const { return Paths::support(support); }

}  // namespace vantori
