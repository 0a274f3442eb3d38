#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantori {

// Key material held only in memory: a fixed number of bytes, overwritten (OPENSSL_cleanse) when
// the value is dropped, assigned over or moved from. Copies are separate secrets, each cleansed
// on its own. Not thread-safe to change; const use from several threads is fine.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; the caller cleanses its own copy.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The bytes as text (a password kept here), valid while this value is unchanged.
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  // Equality in time independent of where the bytes differ (sizes are compared first).
  bool operator==(const SecretBytes& other) const;

 private:
  void wipe() noexcept;
  // Never resized after construction, so no stale copy is left behind by a reallocation.
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vantori
