#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sample/backup_builder.h"
#include "sample/temp_dir.h"

namespace vantori::testing {

// How a sample encrypted backup is locked. The counts are parameters so that tests run with small
// ones and a benchmark with the phone's own (10,000,000 and 10,000).
struct BackupEncryption {
  std::string password;
  std::uint32_t iterations = 10000;  // ITER, of the PBKDF2-HMAC-SHA1 step
  // DPIC, of the PBKDF2-HMAC-SHA256 step that iOS 10.2 and later put first; none leaves out DPWT,
  // DPIC and DPSL, as older phones did.
  std::optional<std::uint32_t> dataProtectionIterations = 10000000;
  // The protection classes whose keys the key bag carries.
  std::vector<std::uint32_t> classes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::uint32_t manifestClass = 4;  // the class of the ManifestKey
  // False leaves Manifest.db without PKCS#7 padding, as some writers do.
  bool padManifestDatabase = true;
};

// How one stored file is recorded.
struct EncryptedFileOptions {
  // The class whose key wraps the file's key, named by the key's prefix; one the key bag does not
  // carry wraps it with a key nobody has.
  std::uint32_t protectionClass = 3;
  // ProtectionClass in the record when it should disagree with the key's prefix.
  std::optional<std::uint32_t> recordedClass = std::nullopt;
  // The EncryptionKey as an NSMutableData object holding NS.data (as phones write it), else as
  // plain data in the record.
  bool keyBehindReference = true;
};

// An encrypted iPhone backup as a phone with "Encrypt local backup" leaves it: the BackupBuilder's
// layout, with random class keys in a type-1 key bag (HMCK, WRAP, SALT, ITER and, when asked,
// DPWT, DPIC, DPSL) wrapped with the password's key, a ManifestKey, Manifest.db encrypted under it,
// and each stored file AES-256-CBC (zero IV, PKCS#7) under its own random key, recorded as an MBFile
// in Manifest.db. Failures throw std::runtime_error. One thread.
class EncryptedBackupBuilder {
 public:
  // A stored file and the key it is encrypted with (for checks with other tools).
  struct Stored {
    std::filesystem::path path;
    std::vector<std::uint8_t> key;
  };

  // Creates `device` with its plists (the key bag in Manifest.plist); Manifest.db is built aside
  // until finish.
  EncryptedBackupBuilder(std::filesystem::path device, BackupEncryption encryption);
  ~EncryptedBackupBuilder();
  EncryptedBackupBuilder(const EncryptedBackupBuilder&) = delete;
  EncryptedBackupBuilder& operator=(const EncryptedBackupBuilder&) = delete;

  // Stores `file` encrypted as `relativePath` of `domain`, read and written in pieces.
  Stored store(std::string_view domain, std::string_view relativePath, const std::filesystem::path& file,
               const EncryptedFileOptions& options = {});

  // A Files row for a folder (flags 2).
  void folder(std::string_view domain, std::string_view relativePath);

  // Encrypts Manifest.db into the device folder; the backup is complete only after it, and
  // nothing may be stored after it. Call once.
  void finish();

  const std::filesystem::path& device() const { return builder_.device(); }
  // Manifest.db as it was before encryption; complete after finish, kept until this is dropped.
  const std::filesystem::path& plainManifestDatabase() const { return plainIndex_; }
  // The class keys the key bag carries, by class.
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& classKeys() const { return classKeys_; }
  // The key Manifest.db is encrypted with.
  const std::vector<std::uint8_t>& manifestDatabaseKey() const { return manifestKey_; }

 private:
  TempDir scratch_;
  std::filesystem::path plainIndex_;
  BackupEncryption encryption_;
  BackupBuilder builder_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> classKeys_;
  std::vector<std::uint8_t> manifestKey_;
  bool finished_ = false;
};

// Encrypts `source` into a new `target` with AES-256-CBC, a zero IV and `key` (32 bytes), in
// pieces; PKCS#7 padding unless `pad` is false (then the source must be whole blocks).
void encryptFile(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::vector<std::uint8_t>& key, bool pad = true);

}  // namespace vantori::testing
