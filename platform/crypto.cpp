/*
 * Wraps OpenSSL's random source, AES-GCM and constant-time comparison. The one-shot calls and both
 * stream classes run the same sequence: begin sets cipher, nonce length, key and nonce, addAAD
 * feeds the associated data, transform handles the body, and a final call produces or checks the
 * tag. That order is fixed by GCM. The sealing variants without a nonce parameter draw a random
 * one and pass it to their WithNonce form, and all one-shot sealing ends in sealReservedWithNonce.
 * Failures come back as false or nothing, except in randomBytesOrAbort.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vantori::crypto {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL lengths are ints; larger inputs go through in pieces of this size.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// The key length alone picks the AES variant; null for another length makes begin fail, which is
// how bad keys are refused.
const EVP_CIPHER* cipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// `nonce` must point to kNonceSize readable bytes, as a bare pointer carries no length. A null
// result means failure.
CipherContext begin(std::span<const std::uint8_t> key, const std::uint8_t* nonce, bool encrypt) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (cipher == nullptr) return nullptr;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  // Set up in two steps: the cipher must be known before the nonce length can be set, and the
  // nonce is read only by the second call, once its length is fixed.
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) return nullptr;
  return context;
}

bool addAAD(EVP_CIPHER_CTX* context, std::string_view aad) {
  const auto* data = reinterpret_cast<const unsigned char*>(aad.data());
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t piece = std::min(kPiece, aad.size() - done);
    int written = 0;
    // A null output tells OpenSSL that this is associated data: authenticated but not encrypted.
    // It has to come before any of the body.
    if (EVP_CipherUpdate(context, nullptr, &written, data + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

// GCM is a stream mode: output length equals input length, and in == out is allowed.
bool transform(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kPiece, size - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out + done, &written, in + done, static_cast<int>(piece)) != 1) return false;
    if (static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

}  // namespace

// On failure `out` may be partly filled, so its content must not be used.
bool randomBytes(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t piece = std::min<std::size_t>(INT_MAX, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (!randomBytes(std::span<std::uint8_t>(out))) return std::nullopt;
  return out;
}

void randomBytesOrAbort(std::span<std::uint8_t> out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt fills the whole span again from its start.
    if (randomBytes(out)) return;
  }
  std::abort();
}

std::string uuidV4() {
  std::uint8_t bytes[16];
  randomBytesOrAbort(bytes);
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF turns into 0xBF, so this group starts
  // with 8, 9, A or B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which with 32 digits makes the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// `nonce` must not point into `buffer`: it is read again after the resize, which may move the
// storage.
bool sealReservedWithNonce(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad,
                           std::span<const std::uint8_t, kNonceSize> nonce) {
  if (buffer.size() < kNonceSize) return false;
  CipherContext context = begin(key, nonce.data(), true);
  if (!context || !addAAD(context.get(), aad)) return false;
  // Taken before the tag's room is added, so it counts the plaintext only.
  const std::size_t size = buffer.size() - kNonceSize;
  // Grows by the tag only: no reallocation when the caller reserved it.
  buffer.resize(buffer.size() + kTagSize);
  std::uint8_t* data = buffer.data();
  std::memcpy(data, nonce.data(), kNonceSize);
  if (!transform(context.get(), data + kNonceSize, data + kNonceSize, size)) return false;
  int written = 0;
  // GCM has no final block, so nothing may be written here; the call completes the tag, which can
  // be fetched only afterwards.
  if (EVP_EncryptFinal_ex(context.get(), data + kNonceSize + size, &written) != 1 || written != 0) return false;
  return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             data + kNonceSize + size) == 1;
}

bool sealReserved(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad) {
  std::uint8_t nonce[kNonceSize];
  if (!randomBytes(nonce)) return false;
  return sealReservedWithNonce(buffer, key, aad, nonce);
}

bool sealInPlaceWithNonce(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad,
                          std::span<const std::uint8_t, kNonceSize> nonce) {
  // One buffer throughout: grow by the overhead (no reallocation when the caller reserved it) and
  // shift the plaintext behind the room for the nonce.
  const std::size_t size = buffer.size();
  buffer.resize(size + kNonceSize);
  // The two ranges overlap whenever the plaintext is longer than the nonce, so memcpy would not
  // do.
  std::memmove(buffer.data() + kNonceSize, buffer.data(), size);
  return sealReservedWithNonce(buffer, key, aad, nonce);
}

bool sealInPlace(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> key, std::string_view aad) {
  std::uint8_t nonce[kNonceSize];
  if (!randomBytes(nonce)) return false;
  return sealInPlaceWithNonce(buffer, key, aad, nonce);
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> key, std::string_view aad) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(plaintext.size() + kSealOverhead);
  // Leaves room for the nonce in front: 100 bytes of plaintext make 112 here and 128 once sealed.
  buffer.resize(kNonceSize);
  buffer.insert(buffer.end(), plaintext.begin(), plaintext.end());
  if (!sealReserved(buffer, key, aad)) return std::nullopt;
  return buffer;
}

std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> key, std::string_view aad) {
  // Exactly 28 bytes is a valid length: it is an empty plaintext, and opens to an empty vector if
  // the tag matches.
  if (sealed.size() < kSealOverhead) return std::nullopt;
  const std::size_t size = sealed.size() - kSealOverhead;
  CipherContext context = begin(key, sealed.data(), false);
  if (!context || !addAAD(context.get(), aad)) return std::nullopt;
  std::vector<std::uint8_t> plaintext(size);
  if (!transform(context.get(), sealed.data() + kNonceSize, plaintext.data(), size)) return std::nullopt;
  std::uint8_t tag[kTagSize];
  // OpenSSL's control call takes a non-const pointer, so the tag is copied out of the read-only
  // input.
  std::memcpy(tag, sealed.data() + kNonceSize + size, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::nullopt;
  }
  int written = 0;
  std::uint8_t tail[16];
  // The tag is compared here, against the one set above; until this returns 1 the plaintext is
  // unproven.
  if (EVP_DecryptFinal_ex(context.get(), tail, &written) != 1) {
    // Unauthenticated plaintext must not linger in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

// `finished` makes the stream single-use: once set, update and finish both refuse.
struct SealStream::Context {
  CipherContext cipher;
  bool finished = false;
};

SealStream::SealStream(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Context to
// delete it. A moved-from stream has a null context_, so its update and finish return false.
SealStream::SealStream(SealStream&&) noexcept = default;
SealStream& SealStream::operator=(SealStream&&) noexcept = default;
SealStream::~SealStream() = default;

std::optional<SealStream> SealStream::begin(std::span<const std::uint8_t> key, std::string_view aad) {
  std::uint8_t nonce[kNonceSize];
  if (!randomBytes(nonce)) return std::nullopt;
  return beginWithNonce(key, aad, nonce);
}

std::optional<SealStream> SealStream::beginWithNonce(std::span<const std::uint8_t> key, std::string_view aad,
                                                     std::span<const std::uint8_t, kNonceSize> nonce) {
  // Qualified, because inside the class the plain name begin finds the static member instead.
  CipherContext cipher = crypto::begin(key, nonce.data(), true);
  if (!cipher || !addAAD(cipher.get(), aad)) return std::nullopt;
  SealStream stream(std::make_unique<Context>(Context{std::move(cipher)}));
  // Kept so that nonce() can give it to the caller, who must put it before the ciphertext.
  std::memcpy(stream.nonce_, nonce.data(), kNonceSize);
  return stream;
}

bool SealStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!context_ || context_->finished) return false;
  return transform(context_->cipher.get(), in.data(), out, in.size());
}

bool SealStream::finish(std::span<std::uint8_t, kTagSize> tag) {
  if (!context_ || context_->finished) return false;
  // Set before the OpenSSL calls, so a finish that fails ends the stream as well.
  context_->finished = true;
  std::uint8_t tail[16];
  int written = 0;
  if (EVP_EncryptFinal_ex(context_->cipher.get(), tail, &written) != 1 || written != 0) return false;
  return EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

struct OpenStream::Context {
  CipherContext cipher;
  bool finished = false;
};

OpenStream::OpenStream(std::unique_ptr<Context> context) : context_(std::move(context)) {}
OpenStream::OpenStream(OpenStream&&) noexcept = default;
OpenStream& OpenStream::operator=(OpenStream&&) noexcept = default;
OpenStream::~OpenStream() = default;

std::optional<OpenStream> OpenStream::begin(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t, kNonceSize> nonce, std::string_view aad) {
  // The nonce is used only during this call and isn't kept, unlike in SealStream.
  CipherContext cipher = crypto::begin(key, nonce.data(), false);
  if (!cipher || !addAAD(cipher.get(), aad)) return std::nullopt;
  return OpenStream(std::make_unique<Context>(Context{std::move(cipher)}));
}

bool OpenStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!context_ || context_->finished) return false;
  return transform(context_->cipher.get(), in.data(), out, in.size());
}

bool OpenStream::finish(std::span<const std::uint8_t, kTagSize> tag) {
  if (!context_ || context_->finished) return false;
  // One tag per stream: after a mismatch the caller can't try another.
  context_->finished = true;
  std::uint8_t copy[kTagSize];
  std::memcpy(copy, tag.data(), kTagSize);
  if (EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), copy) != 1) {
    return false;
  }
  std::uint8_t tail[16];
  int written = 0;
  // False here means that all the plaintext update has given out must be discarded; this class
  // holds no copy of it to wipe.
  return EVP_DecryptFinal_ex(context_->cipher.get(), tail, &written) == 1;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, which is kept away from the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantori::crypto
