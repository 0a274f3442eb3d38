/*
 * Finds the first class name marker in the blob, skips a fixed gap, reads a length and returns
 * that many bytes as text. Each read is preceded by a bounds check, and text that is not valid
 * UTF-8 is rejected, not repaired.
 */
#include "db/attributed_body.h"

#include <algorithm>
#include <string_view>

#include "platform/utf8.h"

namespace vantori {

std::optional<std::string> decodeAttributedBody(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kMarker = "NSString";
  const auto found = std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end(),
                                 [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
  if (found == bytes.end()) return std::nullopt;

  const std::size_t size = bytes.size();
  // The five bytes after the class name are skipped unread.
  const std::size_t i = static_cast<std::size_t>(found - bytes.begin()) + kMarker.size() + 5;
  if (i >= size) return std::nullopt;

  std::size_t length = 0;
  std::size_t start = 0;
  // 0x81 announces a two-byte length, low byte first: 0x81 0x2C 0x01 gives 44 + 256 = 300, with
  // text starting three bytes on.
  if (bytes[i] == 0x81) {
    if (i + 2 >= size) return std::nullopt;
    length = bytes[i + 1] + 256u * bytes[i + 2];
    start = i + 3;
  } else {
    length = bytes[i];
    start = i + 1;
  }
  if (start + length > size) return std::nullopt;

  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + start, length);
  if (!utf8::isValid(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace vantori
