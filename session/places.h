#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "storage/paths.h"

namespace vantori {

// A process environment as a value: variable names to their values.
using Environment = std::map<std::string, std::string>;

// This process's environment as it is now. Reads the environment; any thread that does not
// change it meanwhile.
Environment processEnvironment();

// The folders the program works in, found once by each root (the tray's entry, each tool's main,
// each test) from an environment given as a value, and handed down; nothing below looks a folder
// up on its own. A value.
struct Places {
  // $HOME, else the password database's entry for this user.
  std::filesystem::path home;
  // $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME when set and absolute, else home +
  // "/.config", "/.local/share", "/.cache".
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  // $XDG_RUNTIME_DIR when set and absolute.
  std::optional<std::filesystem::path> runtime;
  // XDG_DOCUMENTS_DIR of config + "/user-dirs.dirs" (a double-quoted "$HOME/..." or absolute
  // path, backslash escaping the next character; the last usable line wins; "$HOME" alone means
  // the user turned the folder off), else home + "/Documents".
  std::filesystem::path documents;
  // home + "/Library/Mobile Documents/com~apple~CloudDocs", as on the Mac.
  std::filesystem::path cloudDrive;
  // The default Messages source: home + "/Library/Messages/chat.db".
  std::filesystem::path messagesSource;
  // The vCard folder: data + "/contacts".
  std::filesystem::path vcards;
  // The support folder: $VANTORI_SYNC_HOME as given (also empty), else data + "/VantoriSync"
  // seeded from "TolvenarSync".
  Paths::SupportLocation support;

  // The places of `environment`; reads user-dirs.dirs, and the password database when HOME is
  // unset or empty. Never fails. Any thread.
  static Places from(const Environment& environment);

  // The program's cache folder: cache + "/VantoriSync".
  std::filesystem::path cacheFolder() const;
  // The preferences file: config + "/VantoriSync/VantoriSync.json".
  std::filesystem::path settingsFile() const;
  // The default export folder: the cloud drive's "Tolvenar" when anything exists at cloudDrive
  // (only existence counts), else documents + "/Tolvenar". Looks now; creates nothing.
  std::filesystem::path defaultOutputFolder() const;
  // The support folder, made when missing (Paths::support). Never fails.
  std::filesystem::path supportFolder() const;

  bool operator==(const Places&) const = default;
};

}  // namespace vantori
