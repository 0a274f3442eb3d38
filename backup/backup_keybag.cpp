/*
 * Turns a password and raw key bag bytes into class keys, then uses those to unwrap the keys
 * stored with the backup's data. BackupKeys::derive drives this: parseKeyBag reads the entries,
 * passwordKey stretches the password into a 32-byte key, and unwrapKey opens each password-wrapped
 * class key with it. The results stay in keys_, by protection class, beside a SHA-256 of the key
 * bag bytes. Later, unwrapClassWrapped looks a class key up there and runs the same unwrapKey with
 * it, while derivedFrom compares digests, so neither repeats the slow derivation.
 */
#include "backup/backup_keybag.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

DecryptionError corrupt(const fs::path& path, std::string detail) {
  return {DecryptionError::Kind::corrupt, path, {}, std::move(detail)};
}

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  // Each byte is widened before its shift: a plain uint8_t promotes to signed int, where 0xFF <<
  // 24 does not fit. Reads four bytes unchecked, so callers test the length first.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// The key's length alone picks the AES variant; null for any other length makes unwrapKey refuse
// it.
const EVP_CIPHER* wrapCipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
  }
}

// PBKDF2 into a fresh 32-byte secret; empty when OpenSSL fails or a length does not fit its ints.
SecretBytes pbkdf2(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                   const EVP_MD* digest) {
  // Zero iterations also covers a bag with DPSL but no DPIC, for which passwordKey passes 0.
  if (secret.size() > INT_MAX || salt.size() > INT_MAX || iterations == 0 || iterations > INT_MAX) return {};
  SecretBytes out(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), digest,
                        static_cast<int>(out.size()), out.data()) != 1) {
    return {};
  }
  return out;
}

}  // namespace

DecryptionResult<KeyBag> parseKeyBag(std::span<const std::uint8_t> bytes, const fs::path& path) {
  KeyBag bag;
  // Set by the second UUID and never cleared, so the same tag means different things by position:
  // a WRAP before that point belongs to the header and is skipped, one after it to the current
  // class entry.
  bool inClass = false;
  bool sawUuid = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // `at` never passes the end, so this subtraction cannot wrap around. The 8 bytes are a 4-byte
    // tag and a 4-byte length.
    if (bytes.size() - at < 8) return corrupt(path, "the key bag ends inside an entry's tag or length");
    const std::string tag(reinterpret_cast<const char*>(bytes.data() + at), 4);
    const std::uint32_t length = bigEndian32(bytes.data() + at + 4);
    at += 8;
    // Compared with what is left rather than as at + length, which leaves no sum to overflow. In a
    // 12-byte bag, the first entry may have length 4 but not 5.
    if (length > bytes.size() - at) return corrupt(path, "the key bag's entry " + tag + " runs past its end");
    const std::span<const std::uint8_t> value = bytes.subspan(at, length);
    at += length;

    const auto number = [&](std::uint32_t& out) -> bool {
      if (value.size() != 4) return false;
      out = bigEndian32(value.data());
      return true;
    };
    const auto badNumber = [&] { return corrupt(path, "the key bag's " + tag + " is not a 4-byte number"); };

    if (tag == "UUID") {
      if (sawUuid) {
        bag.classes.emplace_back();
        bag.classes.back().uuid.assign(value.begin(), value.end());
        inClass = true;
      } else {
        bag.uuid.assign(value.begin(), value.end());
        sawUuid = true;
      }
      continue;
    }
    if (inClass) {
      // Fetched anew for each entry, because emplace_back may move the elements. inClass
      // guarantees that there is a last one.
      KeyBagClass& entry = bag.classes.back();
      if (tag == "CLAS") {
        if (!number(entry.protectionClass)) return badNumber();
      } else if (tag == "WRAP") {
        if (!number(entry.wrap)) return badNumber();
      } else if (tag == "KTYP") {
        if (!number(entry.keyType)) return badNumber();
      } else if (tag == "WPKY") {
        entry.wrappedKey.assign(value.begin(), value.end());
      }
      continue;  // PBKY and anything newer play no part in unwrapping
    }
    std::uint32_t n = 0;
    if (tag == "VERS") {
      if (!number(n)) return badNumber();
      bag.version = n;
    } else if (tag == "TYPE") {
      if (!number(n)) return badNumber();
      bag.type = n;
    } else if (tag == "SALT") {
      bag.salt.assign(value.begin(), value.end());
    } else if (tag == "ITER") {
      if (!number(bag.iterations)) return badNumber();
    } else if (tag == "DPSL") {
      // A DPSL of length zero still engages the optional, and passwordKey goes by its presence,
      // not its size.
      bag.dataProtectionSalt.emplace(value.begin(), value.end());
    } else if (tag == "DPIC") {
      if (!number(n)) return badNumber();
      bag.dataProtectionIterations = n;
    }
    // HMCK, WRAP and DPWT of the header are not needed to unwrap.
  }
  // Checked only after the loop, since the header's entries may come in any order. A missing ITER
  // shows up as its default 0.
  if (bag.salt.empty()) return corrupt(path, "the key bag has no SALT");
  if (bag.iterations == 0 || bag.iterations > INT_MAX) return corrupt(path, "the key bag has no usable ITER");
  if (bag.dataProtectionSalt &&
      (!bag.dataProtectionIterations || *bag.dataProtectionIterations == 0 || *bag.dataProtectionIterations > INT_MAX)) {
    return corrupt(path, "the key bag has DPSL but no usable DPIC");
  }
  return bag;
}

SecretBytes passwordKey(const KeyBag& bag, std::string_view password) {
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  if (!bag.dataProtectionSalt) return pbkdf2(text, bag.salt, bag.iterations, EVP_sha1());
  // Decided by DPSL's presence, not by the iOS version: the key bag says how it was made.
  const SecretBytes first =
      pbkdf2(text, *bag.dataProtectionSalt, bag.dataProtectionIterations.value_or(0), EVP_sha256());
  // Without this stop, the second round would run on an empty secret and yield a plausible key,
  // and derive would report a wrong password instead of a failed derivation.
  if (first.empty()) return {};
  return pbkdf2(first.bytes(), bag.salt, bag.iterations, EVP_sha1());
}

std::optional<SecretBytes> unwrapKey(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped) {
  const EVP_CIPHER* cipher = wrapCipherFor(kek.size());
  // Wrapping adds one 8-byte block to a key of at least two, hence the minimum of 24: a 40-byte
  // input holds a 32-byte key.
  if (cipher == nullptr || wrapped.size() < 24 || wrapped.size() % 8 != 0 || wrapped.size() > INT_MAX) {
    return std::nullopt;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // Key wrap ciphers refuse to start without this flag.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The null IV selects RFC 3394's default initial value, which the integrity check expects to
  // find again.
  if (EVP_DecryptInit_ex(context.get(), cipher, nullptr, kek.data(), nullptr) != 1) return std::nullopt;
  SecretBytes scratch(wrapped.size());
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), scratch.data(), &written, wrapped.data(), static_cast<int>(wrapped.size())) <=
          0 ||
      written != static_cast<int>(wrapped.size() - 8)) {
    return std::nullopt;  // the integrity check failed
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(context.get(), scratch.data() + written, &tail) != 1 || tail != 0) return std::nullopt;
  // scratch is 8 bytes longer than the key, so only the bytes written go into the result.
  return SecretBytes(std::span<const std::uint8_t>(scratch.data(), static_cast<std::size_t>(written)));
}

DecryptionResult<BackupKeys> BackupKeys::derive(std::span<const std::uint8_t> keyBag, std::string_view password,
                                                const fs::path& path) {
  auto parsed = parseKeyBag(keyBag, path);
  if (!parsed) return parsed.error();
  const KeyBag& bag = parsed.value();
  std::size_t wrapped = 0;
  // Counted before the derivation, so a bag with nothing to unwrap fails without the slow part.
  // The condition must mirror the skip in the loop below, because failed is compared with this
  // count. A wrap of 3 has bit 2 set and counts; a wrap of 1 does not.
  for (const KeyBagClass& entry : bag.classes) {
    if ((entry.wrap & 2) != 0 && !entry.wrappedKey.empty()) ++wrapped;
  }
  if (wrapped == 0) return corrupt(path, "the key bag holds no class key wrapped with the password");

  const SecretBytes kek = passwordKey(bag, password);
  if (kek.empty()) return DecryptionError{DecryptionError::Kind::io, path, {}, "the key derivation failed"};

  BackupKeys keys;
  std::size_t failed = 0;
  for (const KeyBagClass& entry : bag.classes) {
    if ((entry.wrap & 2) == 0 || entry.wrappedKey.empty()) continue;
    if (auto key = unwrapKey(kek.bytes(), entry.wrappedKey)) {
      // If two entries share a protection class, the later one that unwraps wins.
      keys.keys_.insert_or_assign(entry.protectionClass, std::move(*key));
    } else {
      ++failed;
    }
  }
  // Must come before the test for failed != 0, which is true here as well. With 5 wrapped keys, 5
  // failures mean a wrong password and 2 mean a corrupt bag. wrapped is not 0 here, so zero
  // failures cannot match.
  if (failed == wrapped) {
    return DecryptionError{DecryptionError::Kind::wrongPassword, path, {}, "no class key unwraps with this password"};
  }
  // One key opens all of them or none; a mix means the bag itself is damaged.
  if (failed != 0) return corrupt(path, "some of the key bag's class keys do not unwrap");
  // Taken over the raw bytes, not the parsed bag, so a change even in an entry the parser skips
  // makes derivedFrom return false.
  keys.keyBagDigest_ = sha256(keyBag);
  return keys;
}

// The pointer refers into keys_, so it must not outlive this object or an assignment to it.
const SecretBytes* BackupKeys::classKey(std::uint32_t protectionClass) const {
  const auto found = keys_.find(protectionClass);
  return found == keys_.end() ? nullptr : &found->second;
}

std::vector<std::uint32_t> BackupKeys::classes() const {
  std::vector<std::uint32_t> out;
  for (const auto& [protectionClass, key] : keys_) out.push_back(protectionClass);
  return out;
}

DecryptionResult<SecretBytes> BackupKeys::unwrapClassWrapped(std::span<const std::uint8_t> classAndWrapped,
                                                             const fs::path& path) const {
  // The exact size lets the reads below go unchecked: 4 bytes of class, then 40 that unwrap to a
  // 32-byte key.
  if (classAndWrapped.size() != 44) {
    return corrupt(path, "a wrapped key of " + std::to_string(classAndWrapped.size()) + " bytes, not 4 + 40");
  }
  // Little-endian, unlike the numbers inside the key bag: 03 00 00 00 is class 3 here, but would
  // read as 50331648 with bigEndian32.
  const std::uint32_t protectionClass = littleEndian32(classAndWrapped.data());
  const SecretBytes* key = classKey(protectionClass);
  if (key == nullptr) {
    return DecryptionError{DecryptionError::Kind::missingClassKey, path, {},
                           "the key bag carries no key of protection class " + std::to_string(protectionClass)};
  }
  auto unwrapped = unwrapKey(key->bytes(), classAndWrapped.subspan(4));
  if (!unwrapped) {
    return corrupt(path, "the key does not unwrap with the key of protection class " + std::to_string(protectionClass));
  }
  return std::move(*unwrapped);
}

bool BackupKeys::derivedFrom(std::span<const std::uint8_t> keyBag) const {
  const auto digest = sha256(keyBag);
  return std::memcmp(digest.data(), keyBagDigest_.data(), digest.size()) == 0;
}

}  // namespace vantori::backup
