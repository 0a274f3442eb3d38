#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantori::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Bytes a sealed body adds to its plaintext (nonce and tag); reserve them to seal without reallocating.
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

// Fills `out` from the secure random source; false when the source fails.
bool randomBytes(std::span<std::uint8_t> out);

// `count` secure random bytes, or nothing when the source fails.
std::optional<std::vector<std::uint8_t>> randomBytes(std::size_t count);

// Fills `out` from the secure random source, retrying a few times; aborts the process when the
// source keeps failing, since predictable secrets must never be handed out.
void randomBytesOrAbort(std::span<std::uint8_t> out);

// A random version-4 UUID in canonical upper-case form (8-4-4-4-12).
std::string uuidV4();

// Seals `buffer` in place with AES-GCM (key of 16, 24 or 32 bytes): afterwards it holds
// nonce (12 random bytes) || ciphertext || tag (16). False on any failure; `buffer` is then unspecified.
bool sealInPlace(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad);

// sealInPlace with a caller-chosen nonce, for known-answer checks; a nonce must never be reused
// under one key, so production code uses sealInPlace.
bool sealInPlaceWithNonce(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad,
                          std::span<const std::uint8_t, kNonceSize> nonce);

// Seals `buffer` = [kNonceSize spare bytes][plaintext] in place with AES-GCM (key of 16, 24 or 32
// bytes) without moving the plaintext: afterwards it holds nonce || ciphertext || tag, as
// sealInPlace gives; reserve plaintext + kSealOverhead so that the tag needs no reallocation.
// False when `buffer` is shorter than kNonceSize or on any failure; `buffer` is then unspecified.
bool sealReserved(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad);

// sealReserved with a caller-chosen nonce, for known-answer checks; production code uses sealReserved.
bool sealReservedWithNonce(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad,
                           std::span<const std::uint8_t, kNonceSize> nonce);

// Copying form of sealInPlace.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> key, std::string_view aad);

// Opens nonce || ciphertext || tag; nothing when the key, data or tag do not match.
std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> key, std::string_view aad);

// AES-GCM sealing in pieces (key of 16, 24 or 32 bytes): nonce first, then the ciphertext of
// each piece as it comes, then the tag; the bytes equal those of one-shot sealing with that nonce.
// One stream seals one body. Not thread-safe.
class SealStream {
 public:
  // A stream with a new random nonce; nothing on a bad key or when the random source fails.
  static std::optional<SealStream> begin(std::span<const std::uint8_t> key, std::string_view aad);
  // begin with a caller-chosen nonce, for known-answer checks; production code uses begin.
  static std::optional<SealStream> beginWithNonce(std::span<const std::uint8_t> key, std::string_view aad,
                                                  std::span<const std::uint8_t, kNonceSize> nonce);
  SealStream(SealStream&&) noexcept;
  SealStream& operator=(SealStream&&) noexcept;
  ~SealStream();

  std::span<const std::uint8_t, kNonceSize> nonce() const { return nonce_; }
  // Encrypts `in` into `out` (the same size; they may be the same bytes); false on failure.
  bool update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Ends the stream and writes the tag; false on failure. No update may follow.
  bool finish(std::span<std::uint8_t, kTagSize> tag);

 private:
  struct Context;
  explicit SealStream(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
  std::uint8_t nonce_[kNonceSize] = {};
};

// AES-GCM opening in pieces: the nonce first, the ciphertext as it comes, the tag last. Plaintext
// from update is unauthenticated until finish returns true; callers keep it provisional until then.
class OpenStream {
 public:
  // Nothing on a bad key.
  static std::optional<OpenStream> begin(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                                         std::string_view aad);
  OpenStream(OpenStream&&) noexcept;
  OpenStream& operator=(OpenStream&&) noexcept;
  ~OpenStream();

  // Decrypts `in` into `out` (the same size; they may be the same bytes); false on failure.
  bool update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // True when `tag` authenticates everything given to update. No update may follow.
  bool finish(std::span<const std::uint8_t, kTagSize> tag);

 private:
  struct Context;
  explicit OpenStream(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// Equality in time independent of where the texts differ (lengths are compared first).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantori::crypto
