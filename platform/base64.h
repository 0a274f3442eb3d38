#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantori::base64 {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);

// URL-safe form: standard base64 with "+" as "-", "/" as "_" and no "=".
std::string encodeUrlSafe(std::span<const std::uint8_t> bytes);

// Strict standard base64: padded, length a multiple of 4, no white space; nothing when invalid.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// URL-safe base64 with or without padding; nothing when invalid.
std::optional<std::vector<std::uint8_t>> decodeUrlSafe(std::string_view text);

}  // namespace vantori::base64
