#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_keybag.h"
#include "backup/decryption_error.h"

// Decryption of an encrypted iPhone backup's files with the class keys of its key bag: Manifest.db
// and each stored file are AES-256-CBC with a zero IV under a key wrapped with a class key. Nothing
// here writes into a backup; decrypted bytes go only where the caller says.
namespace vantori::backup {

// What an encrypted backup's Manifest.plist holds for decryption.
struct EncryptedManifest {
  std::vector<std::uint8_t> keyBag;           // BackupKeyBag
  std::vector<std::uint8_t> manifestKey;      // ManifestKey: 4-byte little-endian class, 40-byte wrapped key
  std::optional<std::string> productVersion;  // Lockdown.ProductVersion

  bool operator==(const EncryptedManifest&) const = default;
};

// The decryption entries of the device folder's Manifest.plist (binary or XML). io when it cannot
// be read; corrupt when it is no plist dictionary or BackupKeyBag or ManifestKey is missing or not
// data. Blocking; any thread.
DecryptionResult<EncryptedManifest> readEncryptedManifest(const std::filesystem::path& device);

// The decryption entries of Manifest.plist's bytes, read by the caller; corrupt, naming `path`, as
// readEncryptedManifest. Pure; any thread.
DecryptionResult<EncryptedManifest> parseEncryptedManifest(std::span<const std::uint8_t> bytes,
                                                           const std::filesystem::path& path);

// The detail of an io error met while writing the decrypted bytes (rather than reading the
// backup's): the caller's side failed, not the backup.
inline constexpr std::string_view kWriteFailureDetail = "cannot write its decrypted copy";

// A stored file's record (the MBFile of a Files row's file column).
struct FileRecord {
  std::uint64_t size = 0;                    // Size: the decrypted length
  std::uint32_t protectionClass = 0;         // the class named by the key's prefix
  std::vector<std::uint8_t> encryptionKey;   // 4-byte little-endian class, 40-byte wrapped key

  bool operator==(const FileRecord&) const = default;
};

// The record in `archived`, a binary NSKeyedArchiver plist whose root object is the MBFile; object
// references are followed, and the key's class prefix wins over ProtectionClass. corrupt, naming
// `path`, when it is no such archive or Size or a 44-byte EncryptionKey is missing. Pure; any thread.
DecryptionResult<FileRecord> parseFileRecord(std::span<const std::uint8_t> archived, const std::filesystem::path& path);

// A file row of a decrypted Manifest.db: the stored file's name and its record.
struct StoredFileRecord {
  std::string fileID;  // 40 lower-case hex digits; the file is at fileID[0:2]/fileID
  FileRecord record;

  bool operator==(const StoredFileRecord&) const = default;
};

// The file row (flags 1) of `domain` and `relativePath` in the decrypted Manifest.db at `index`, or
// none when there is no such row. corrupt when the index cannot be read or the row is malformed.
// Opened immutable, so nothing appears beside it. Blocking; any thread.
DecryptionResult<std::optional<StoredFileRecord>> findFileRecord(const std::filesystem::path& index,
                                                                 std::string_view domain,
                                                                 std::string_view relativePath);

// Decrypts the encrypted Manifest.db read from `in` into `out` (descriptors; read and written from
// their current offsets, in pieces). The result must begin with "SQLite format 3\0"; PKCS#7
// padding is stripped when present (the database's page size tells padding from data).
// manifestUndecryptable when the ManifestKey does not unwrap or the bytes decrypt to no database,
// missingClassKey when its class is not carried, io when reading or writing fails; `path` names the
// encrypted file in errors. Nothing is written unless the first block decrypts to the header, but a
// failure found later leaves a partial `out`: decryptManifestDatabaseTo never does. Blocking; any thread.
DecryptionOutcome decryptManifestDatabase(const BackupKeys& keys, std::span<const std::uint8_t> manifestKey, int in,
                                          int out, const std::filesystem::path& path);

// Decrypts the stored file read from `in` into `out` by its record: exactly `record.size` bytes,
// after checking that the input is that length plus 1 to 16 bytes of PKCS#7 padding. sizeMismatch
// when the lengths or padding disagree (checked before writing when `in` is a regular file),
// missingClassKey when the key's class is not carried, corrupt when the key does not unwrap, io when
// reading or writing fails; `path` names the stored file in errors. Streams through a fixed buffer,
// so any size fits in little memory. Blocking; any thread.
DecryptionOutcome decryptStoredFile(const BackupKeys& keys, const FileRecord& record, int in, int out,
                                    const std::filesystem::path& path);

// decryptManifestDatabase of the device folder's Manifest.plist's ManifestKey and Manifest.db into a
// new file `target` (mode 0600, replacing one that is there) that appears only when all of it
// decrypted: on any failure nothing is left at or beside `target`. noManifestDatabase when the
// device folder has no Manifest.db. Blocking; any thread.
DecryptionOutcome decryptManifestDatabaseTo(const BackupKeys& keys, const EncryptedManifest& manifest,
                                            const std::filesystem::path& device, const std::filesystem::path& target);

// decryptStoredFile of the file at `source` into a new file `target` (mode 0600, replacing one that
// is there) that appears only when all of it decrypted; on any failure nothing is left at or beside
// `target`. Blocking; any thread.
DecryptionOutcome decryptStoredFileTo(const BackupKeys& keys, const FileRecord& record,
                                      const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vantori::backup
