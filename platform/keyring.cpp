#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace vantori::keyring {
namespace {

namespace fs = std::filesystem;

// The item kind of our backup passwords; other programs see the attributes by these names.
const SecretSchema kBackupSchema = {
    "io.vantori.Sync.BackupPassword",
    SECRET_SCHEMA_NONE,
    {
        {"udid", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"device", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// A GError filled by a call, owned.
class Failure {
 public:
  GError** out() { return &error_; }
  ~Failure() {
    if (error_ != nullptr) g_error_free(error_);
  }
  explicit operator bool() const { return error_ != nullptr; }
  KeyringError error(const char* otherwise) const {
    return {error_ != nullptr && error_->message != nullptr ? error_->message : otherwise};
  }

 private:
  GError* error_ = nullptr;
};

// The Secret Service with a session open for passing secrets; null, with the reason, without one.
// Always the service on the session bus: libsecret's file backend would write the password into a
// file of its own.
Service service(Failure& failure) {
  return Service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, failure.out()));
}

Attributes attributesOf(const BackupEntry& entry) {
  return Attributes(
      secret_attributes_build(&kBackupSchema, "udid", entry.udid.c_str(), "device", entry.device.c_str(), nullptr));
}

}  // namespace

BackupEntry backupEntry(const fs::path& device) {
  std::error_code ignored;
  const fs::path full = fs::weakly_canonical(fs::absolute(device), ignored);
  const fs::path named = full.has_filename() ? full : full.parent_path();
  return {named.filename().string(), named.string()};
}

bool available() {
  Failure failure;
  return service(failure) != nullptr;
}

std::optional<KeyringError> storeBackupPassword(const BackupEntry& entry, std::string_view password) {
  Failure failure;
  const Service secrets = service(failure);
  if (!secrets) return failure.error("no Secret Service answers");
  // Copied into libsecret's own locked memory, which it wipes when the value goes.
  const Value value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  const std::string label = "Vantori Sync: password of the iPhone backup " + entry.udid;
  if (!secret_service_store_sync(secrets.get(), &kBackupSchema, attributesOf(entry).get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, failure.out())) {
    return failure.error("the Secret Service did not store the password");
  }
  return std::nullopt;
}

PasswordLookup lookupBackupPassword(const BackupEntry& entry) {
  Failure failure;
  const Service secrets = service(failure);
  if (!secrets) return {std::nullopt, failure.error("no Secret Service answers")};
  const Value value(secret_service_lookup_sync(secrets.get(), &kBackupSchema, attributesOf(entry).get(), nullptr,
                                               failure.out()));
  if (failure) return {std::nullopt, failure.error("the Secret Service did not look the password up")};
  if (!value) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return {SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length)),
          std::nullopt};
}

std::optional<KeyringError> clearBackupPassword(const BackupEntry& entry) {
  Failure failure;
  const Service secrets = service(failure);
  if (!secrets) return failure.error("no Secret Service answers");
  // False without an error when nothing was stored.
  if (!secret_service_clear_sync(secrets.get(), &kBackupSchema, attributesOf(entry).get(), nullptr, failure.out()) &&
      failure) {
    return failure.error("the Secret Service did not remove the password");
  }
  return std::nullopt;
}

}  // namespace vantori::keyring
