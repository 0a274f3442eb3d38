#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backup/decryption_error.h"
#include "platform/secret_bytes.h"

namespace vantori::backup {

// One class entry of a key bag: a protection class and its key as the key bag stores it.
struct KeyBagClass {
  std::vector<std::uint8_t> uuid;
  std::uint32_t protectionClass = 0;     // CLAS
  std::uint32_t wrap = 0;                // WRAP: bit value 2 = wrapped with the password's key
  std::uint32_t keyType = 0;             // KTYP
  std::vector<std::uint8_t> wrappedKey;  // WPKY, empty when the entry has none

  bool operator==(const KeyBagClass&) const = default;
};

// A backup's key bag (Manifest.plist's BackupKeyBag): the header that says how the password
// becomes a key, and the class entries.
struct KeyBag {
  std::optional<std::uint32_t> version;  // VERS
  std::optional<std::uint32_t> type;     // TYPE, 1 for a backup
  std::vector<std::uint8_t> uuid;
  std::vector<std::uint8_t> salt;                               // SALT
  std::uint32_t iterations = 0;                                 // ITER
  std::optional<std::vector<std::uint8_t>> dataProtectionSalt;  // DPSL
  std::optional<std::uint32_t> dataProtectionIterations;        // DPIC
  std::vector<KeyBagClass> classes;

  bool operator==(const KeyBag&) const = default;
};

// The entries of key bag bytes (tag, big-endian length, value; each later UUID starts a class
// entry). corrupt, naming `path`, when an entry runs past the end, a number is not 4 bytes, or
// SALT, a non-zero ITER (or, with DPSL, a non-zero DPIC) is missing. Pure; any thread.
DecryptionResult<KeyBag> parseKeyBag(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

// The key-encryption key of `password` (UTF-8) for `bag`: PBKDF2-HMAC-SHA256 with DPSL and DPIC
// first when the bag has DPSL, then PBKDF2-HMAC-SHA1 with SALT and ITER, 32 bytes. Empty when
// OpenSSL fails. Blocking: seconds with real counts; any thread.
SecretBytes passwordKey(const KeyBag& bag, std::string_view password);

// The RFC 3394 AES key unwrap of `wrapped` with `kek` (16, 24 or 32 bytes); nothing when the
// integrity check fails or the sizes are wrong. Pure; any thread.
std::optional<SecretBytes> unwrapKey(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped);

// The class keys of one key bag, unwrapped with the backup password, for use during the whole run:
// the slow derivation happens once, in derive. Only in memory; zeroed when dropped. Copies are
// independent; const use from several threads is fine.
class BackupKeys {
 public:
  // Derives the password's key and unwraps each class key (WRAP with bit 2 and a WPKY).
  // wrongPassword when none unwraps; corrupt when the bag is malformed, holds no such class key or
  // only some unwrap. `path` names the key bag's file in errors. Blocking: seconds with real
  // counts, so never on the main thread; any other thread.
  static DecryptionResult<BackupKeys> derive(std::span<const std::uint8_t> keyBag, std::string_view password,
                                             const std::filesystem::path& path);

  // The key of `protectionClass`, or null when the key bag carries none.
  const SecretBytes* classKey(std::uint32_t protectionClass) const;

  // The protection classes whose keys are here, in increasing order.
  std::vector<std::uint32_t> classes() const;

  // The key in `classAndWrapped`: a 4-byte little-endian protection class, then the 40-byte key
  // wrapped with that class's key (a ManifestKey, a file's EncryptionKey). missingClassKey when
  // the bag carries no key of that class; corrupt when the bytes are malformed or do not unwrap.
  // `path` names the bytes' owner in errors. Pure; any thread.
  DecryptionResult<SecretBytes> unwrapClassWrapped(std::span<const std::uint8_t> classAndWrapped,
                                                   const std::filesystem::path& path) const;

  // True when these keys came from exactly `keyBag`; while it is unchanged the password is not
  // needed again. Pure; any thread.
  bool derivedFrom(std::span<const std::uint8_t> keyBag) const;

 private:
  BackupKeys() = default;
  std::map<std::uint32_t, SecretBytes> keys_;
  std::array<std::uint8_t, 32> keyBagDigest_ = {};
};

}  // namespace vantori::backup
