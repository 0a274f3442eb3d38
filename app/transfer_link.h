#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantori {

// "vantori://mac-import?host=…&port=…&ticket=…&key=…": the four values in this order, each
// percent-encoded for a URL query (bytes outside A-Z a-z 0-9 "-" "." "_" "~" as %XX), the key in
// URL-safe base64 without "=". Pure.
std::string transferLink(std::string_view host, std::uint16_t port, std::string_view ticket,
                         std::span<const std::uint8_t> key);

}  // namespace vantori
