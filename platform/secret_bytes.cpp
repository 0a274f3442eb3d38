/*
 * Owns secret bytes and overwrites them before their buffer is released or reused. Destructor and
 * both assignments go through wipe; moves hand over the buffer instead of copying it.
 */
#include "platform/secret_bytes.h"

#include <openssl/crypto.h>

#include <utility>

namespace vantori {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Replacing 32 bytes by 16 could otherwise leave the old tail in spare capacity or freed
    // memory. The self-check above keeps a value from wiping itself.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    // The moved buffer changes hands; nothing is left in `other` to cleanse.
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
  // Unlike a plain memset, OPENSSL_cleanse is not optimized away as a dead store.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  if (bytes_.size() != other.bytes_.size()) return false;
  // An empty vector's data() may be null, so it is not passed on.
  if (bytes_.empty()) return true;
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

}  // namespace vantori
