/*
 * Keeps typed preferences in QSettings, with a pair of callbacks that turn its key-value map into
 * a JSON object and back. The getters check a value's exact type before converting it, so a value
 * of another type reads as none instead of being coerced. The setters meet in one function that
 * stores and syncs at once. QSettings calls the callbacks itself when it loads or saves, so the
 * types the getters meet after a load are those the JSON conversion yields.
 */
#include "app/preferences.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>


namespace vantori {
namespace {

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray bytes = device.readAll();
  // A new store starts as an empty file.
  if (bytes.trimmed().isEmpty()) return true;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  // A top-level array or bare value is refused like a syntax error, since only an object has keys
  // to map.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), it.value().toVariant());
  return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
  QJsonObject object;
  for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), QJsonValue::fromVariant(it.value()));
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
  // A short write counts as a failure, as does the -1 of a device error.
  return device.write(bytes) == bytes.size();
}

bool isString(const QVariant& value) { return value.typeId() == QMetaType::QString; }

}  // namespace

QSettings::Format Preferences::jsonFormat() {
  // A function-local static, so registration runs once even when several threads arrive together,
  // and later calls get the same format.
  static const QSettings::Format format = QSettings::registerFormat("json", readJson, writeJson);
  return format;
}

// The file named outright: QSettings looks up $XDG_CONFIG_HOME once per process, so a process that
// changes homes (a test executable run whole) would keep reading the first one.
Preferences::Preferences(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), jsonFormat())) {}

Preferences::~Preferences() = default;

std::optional<std::vector<std::string>> Preferences::stringArray(const QString& key) const {
  const QVariant value = settings_->value(key);
  // A list set in this process can still be a QStringList, while one loaded from JSON is a
  // QVariantList, so both forms must be accepted.
  if (value.typeId() == QMetaType::QStringList) {
    std::vector<std::string> out;
    for (const QString& item : value.toStringList()) out.push_back(item.toStdString());
    return out;
  }
  if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
  std::vector<std::string> out;
  for (const QVariant& item : value.toList()) {
    // One item of another type voids the whole value: ["a", 1] gives none, not a shortened list,
    // while [] gives an empty vector.
    if (!isString(item)) return std::nullopt;
    out.push_back(item.toString().toStdString());
  }
  return out;
}

std::optional<bool> Preferences::boolean(const QString& key) const {
  const QVariant value = settings_->value(key);
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

std::optional<std::string> Preferences::string(const QString& key) const {
  const QVariant value = settings_->value(key);
  if (!isString(value)) return std::nullopt;
  return value.toString().toStdString();
}

void Preferences::setStringArray(const QString& key, const std::vector<std::string>& value) {
  QStringList list;
  for (const std::string& item : value) list.push_back(QString::fromStdString(item));
  write(key, list);
}

void Preferences::setBoolean(const QString& key, bool value) { write(key, value); }

void Preferences::setString(const QString& key, const std::string& value) {
  write(key, QString::fromStdString(value));
}

QString Preferences::fileName() const { return settings_->fileName(); }

void Preferences::write(const QString& key, const QVariant& value) {
  settings_->setValue(key, value);
  settings_->sync();
}

}  // namespace vantori
