#include "session/settings.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/files.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// The stored object of `file`, and the mode of the regular file it was read from (none when it
// reads as empty).
struct Stored {
  nlohmann::json values = nlohmann::json::object();
  std::optional<mode_t> mode;
};

Stored readStored(const fs::path& file) {
  Stored stored;
  struct stat info{};
  std::error_code error;
  const std::optional<std::string> bytes = files::readRegular(file, info, error, Settings::kMaxBytes);
  if (!bytes) return stored;
  stored.mode = info.st_mode & 07777;
  nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) stored.values = std::move(parsed);
  return stored;
}

// The value of `json` as a T, when it is one.
template <typename T>
std::optional<T> as(const nlohmann::json& json);

template <>
std::optional<std::vector<std::string>> as(const nlohmann::json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const nlohmann::json& item : json) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
std::optional<bool> as(const nlohmann::json& json) {
  if (!json.is_boolean()) return std::nullopt;
  return json.get<bool>();
}

template <>
std::optional<std::string> as(const nlohmann::json& json) {
  if (!json.is_string()) return std::nullopt;
  return json.get<std::string>();
}

// Writes `values` in place of `file`: a temporary file beside it, renamed over it.
bool write(const fs::path& file, const nlohmann::json& values, std::optional<mode_t> mode) {
  std::error_code error;
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  fs::create_directories(parent, error);
  const std::optional<files::Folder> folder = files::Folder::open(parent, error);
  if (!folder) return false;
  // Written as people edit it: indented, one key a line.
  // Text that is not UTF-8 (a path's bytes) is written with U+FFFD in its place.
  const std::string bytes = values.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::optional<files::PendingFile> pending;
  for (int attempt = 0; attempt < 100 && !pending; ++attempt) {
    pending = files::PendingFile::create(*folder, files::temporaryName(), mode.value_or(0666),
                                         mode ? files::PendingFile::Mode::Exact : files::PendingFile::Mode::LessUmask,
                                         error);
    if (!pending && error != std::errc::file_exists) return false;
  }
  if (!pending || pending->writeAndClose(bytes)) return false;
  return !pending->commit(file.filename().string());
}

}  // namespace

Settings Settings::read(fs::path file) {
  Stored stored = readStored(file);
  return Settings(std::move(file), std::move(stored.values));
}

template <typename T>
std::optional<T> Settings::find(const SettingKey<T>& key) const {
  const auto found = values_.find(key.name);
  if (found == values_.end()) return std::nullopt;
  return as<T>(*found);
}

template <typename T>
bool Settings::mistyped(const SettingKey<T>& key) const {
  return values_.contains(key.name) && !find(key);
}

template <typename T>
bool Settings::set(const SettingKey<T>& key, const T& value) {
  Stored stored = readStored(file_);
  stored.values[std::string(key.name)] = value;
  values_ = stored.values;
  return write(file_, stored.values, stored.mode);
}

// The value types of the key table.
template std::optional<std::vector<std::string>> Settings::find(const SettingKey<std::vector<std::string>>&) const;
template std::optional<bool> Settings::find(const SettingKey<bool>&) const;
template std::optional<std::string> Settings::find(const SettingKey<std::string>&) const;
template bool Settings::mistyped(const SettingKey<std::vector<std::string>>&) const;
template bool Settings::mistyped(const SettingKey<bool>&) const;
template bool Settings::mistyped(const SettingKey<std::string>&) const;
template bool Settings::set(const SettingKey<std::vector<std::string>>&, const std::vector<std::string>&);
template bool Settings::set(const SettingKey<bool>&, const bool&);
template bool Settings::set(const SettingKey<std::string>&, const std::string&);

}  // namespace vantori
