#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantori {

// Plain text of an archived attributed string: the length-prefixed UTF-8 after the first
// "NSString" marker; nothing when the blob has another shape. Never reads outside `bytes`.
std::optional<std::string> decodeAttributedBody(std::span<const std::uint8_t> bytes);

}  // namespace vantori
