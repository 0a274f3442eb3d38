#pragma once

#include <QSettings>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantori {

// The user's preferences: QSettings in the user scope, organisation and application "VantoriSync",
// stored as one flat JSON object in $XDG_CONFIG_HOME/VantoriSync/VantoriSync.json so that string
// arrays, booleans and strings keep their types. Main thread.
class Preferences {
 public:
  // The store kept in `file`.
  explicit Preferences(const std::filesystem::path& file);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // The JSON format, registered with QSettings on first use. Any thread.
  static QSettings::Format jsonFormat();

  // The value under `key` when it is an array of strings; none when missing or of another type.
  std::optional<std::vector<std::string>> stringArray(const QString& key) const;

  // The value under `key` when it is a boolean; none when missing or of another type.
  std::optional<bool> boolean(const QString& key) const;

  // The value under `key` when it is a string; none when missing or of another type.
  std::optional<std::string> string(const QString& key) const;

  // Stores the value under `key` and writes the file at once; a failed write is ignored.
  void setStringArray(const QString& key, const std::vector<std::string>& value);
  void setBoolean(const QString& key, bool value);
  void setString(const QString& key, const std::string& value);

  // The file the store reads and writes.
  QString fileName() const;

 private:
  void write(const QString& key, const QVariant& value);

  std::unique_ptr<QSettings> settings_;
};

}  // namespace vantori
