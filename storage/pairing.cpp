/*
 * Draws the token and the key separately, so neither derives from the other; the key is sized
 * before it is filled.
 */
#include "storage/pairing.h"

#include <array>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace vantori {

Pairing Pairing::make() {
  std::array<std::uint8_t, 16> tokenBytes{};
  crypto::randomBytesOrAbort(tokenBytes);
  Pairing pairing;
  pairing.token = base64::encodeUrlSafe(tokenBytes);
  pairing.key.resize(32);
  crypto::randomBytesOrAbort(pairing.key);
  return pairing;
}

}  // namespace vantori
