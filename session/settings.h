#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantori {

// One key of the preferences file: its name and the value it reads as when it is missing or holds
// a value of another type.
template <typename T>
struct SettingKey {
  std::string_view name;
  T fallback;
};

// The keys the tray program and the tools share, with their types and defaults. A key that later
// work adds joins this table (and Settings' list of value types, if it brings a new one).
namespace settings {

// The guids of the selected chats: a list of strings (one that is not selects nothing).
inline const SettingKey<std::vector<std::string>> selected{"selected", {}};
// The automatic export every 30 seconds: a boolean.
inline const SettingKey<bool> autoSync{"autoSync", true};
// The export folder; missing: the default export folder.
inline const SettingKey<std::string> folder{"folder", {}};
// The Messages source (a database file or an iPhone backup folder); missing or empty: the default.
inline const SettingKey<std::string> source{"source", {}};
// The region phone numbers are read in ("FR"); missing: the telephone locale's.
inline const SettingKey<std::string> region{"region", {}};

}  // namespace settings

// The preferences file, config + "/VantoriSync/VantoriSync.json": one JSON object that the tray
// program writes key by key and the tools read. The only reader and writer of that file; a value.
// One thread at a time.
class Settings {
 public:
  // The most a preferences file may hold; anything larger reads as empty.
  static constexpr std::size_t kMaxBytes = 1 << 20;

  // The file as it is now, read never through a link, never blocking on a special file and at
  // most kMaxBytes of it; a file that is missing, cannot be read, is not valid JSON or not an
  // object reads as empty, so that every key reads as its fallback. Blocking; never fails.
  static Settings read(std::filesystem::path file);

  // The file this reads and writes.
  const std::filesystem::path& file() const { return file_; }

  // The value stored under `key` when it has the key's type; none when it is missing or is of
  // another type.
  template <typename T>
  std::optional<T> find(const SettingKey<T>& key) const;

  // find(key), else the key's fallback.
  template <typename T>
  T value(const SettingKey<T>& key) const {
    return find(key).value_or(key.fallback);
  }

  // True when `key` is stored with a value of another type (so that it reads as its fallback).
  template <typename T>
  bool mistyped(const SettingKey<T>& key) const;

  // Stores `value` under `key` and writes the file at once, replacing it atomically. The file is
  // read again first, so every other key (also one this program does not know) stays as it is
  // there now; a file that read as empty is replaced by one holding what was set. Keeps the mode
  // of the file it replaces (a new one is 0666 less the umask), never writes through a link, and
  // makes the folder when it is missing. False when the file could not be written; the value is
  // still held. Blocking.
  template <typename T>
  bool set(const SettingKey<T>& key, const T& value);

 private:
  Settings(std::filesystem::path file, nlohmann::json values) : file_(std::move(file)), values_(std::move(values)) {}

  std::filesystem::path file_;
  nlohmann::json values_;  // always an object
};

}  // namespace vantori
