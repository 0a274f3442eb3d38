/*
 * Builds the import link from its values in a fixed order, passing the text ones through one
 * percent-encoder so that "&", "=" or "%" inside a value cannot be read as link syntax.
 */
#include "app/transfer_link.h"

#include "platform/base64.h"

namespace vantori {
namespace {

void appendQueryValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    // Unsigned, because a negative char would shift to a negative index into kHex; the byte 0xC3
    // becomes %C3.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

std::string transferLink(std::string_view host, std::uint16_t port, std::string_view ticket,
                         std::span<const std::uint8_t> key) {
  std::string link = "vantori://mac-import?host=";
  appendQueryValue(link, host);
  link += "&port=";
  link += std::to_string(port);
  link += "&ticket=";
  appendQueryValue(link, ticket);
  link += "&key=";
  appendQueryValue(link, base64::encodeUrlSafe(key));
  return link;
}

}  // namespace vantori
