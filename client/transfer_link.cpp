/*
 * Builds the two link forms that carry a transfer's host, port, ticket and key, and takes the
 * vantori form apart again. Both builders share one percent-encoder, so a value cannot bring in a
 * delimiter such as "&" or "#". Parsing checks the parts in turn and fills the result last, so a
 * caller gets four usable parts or nothing. The functions keep no state between calls.
 */
#include "client/transfer_link.h"

#include <algorithm>
#include <charconv>

#include "platform/base64.h"
#include "platform/url.h"

namespace vantori {
namespace {

// Only `text` is folded, so `lower` must already be lower-case. The four-iterator std::equal also
// compares lengths, so a mere prefix does not match.
bool equalsAsciiLower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Padding "=" and the "+" and "/" of ordinary base64 fail here, as does empty text.
bool isUrlSafeText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// When a name is repeated the first item wins. An absent name gives nothing, while a present but
// empty one gives an empty string.
std::optional<std::string> firstValue(const url::Url& link, std::string_view name) {
  for (const url::QueryItem& item : link.queryItems) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

void appendQueryValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    // Plain char may be signed; without the cast a byte of 0x80 or above could shift to a negative
    // index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: ":" is 0x3A and becomes "%3A".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

// An IPv6 host needs no brackets here because its colons are encoded: "::1" becomes "%3A%3A1".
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

std::string browserLink(std::string_view host, std::uint16_t port, std::string_view ticket,
                        std::span<const std::uint8_t> key) {
  std::string link = "http://";
  if (host.find(':') != std::string_view::npos) {
    link += '[';
    link += host;
    link += ']';
  } else {
    link += host;
  }
  link += ':';
  link += std::to_string(port);
  link += kBrowserPathPrefix;
  appendQueryValue(link, ticket);
  link += '#';
  link += base64::encodeUrlSafe(key);
  return link;
}

std::optional<TransferLink> parseTransferLink(std::string_view text) {
  const std::optional<url::Url> link = url::parse(text);
  if (!link || !equalsAsciiLower(link->scheme, "vantori") || !equalsAsciiLower(link->host, "mac-import")) {
    return std::nullopt;
  }
  TransferLink parts;
  const std::optional<std::string> host = firstValue(*link, "host");
  const std::optional<std::string> port = firstValue(*link, "port");
  const std::optional<std::string> ticket = firstValue(*link, "ticket");
  const std::optional<std::string> key = firstValue(*link, "key");
  if (!host || host->empty() || !port || !ticket || !isUrlSafeText(*ticket) || !key || !isUrlSafeText(*key)) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
  // from_chars stops at the first non-digit, so "80a" is caught by the end check and "70000" by
  // the range check; a sign or leading space is an error.
  if (port->empty() || error != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> keyBytes = base64::decodeUrlSafe(*key);
  // The character check above does not prove that the text decodes, nor to which length.
  if (!keyBytes || (keyBytes->size() != 16 && keyBytes->size() != 24 && keyBytes->size() != 32)) return std::nullopt;
  parts.host = *host;
  parts.port = static_cast<std::uint16_t>(value);
  parts.ticket = *ticket;
  parts.key = std::move(*keyBytes);
  return parts;
}

// The ticket is appended unescaped. One from parseTransferLink has passed isUrlSafeText; any other
// caller must bring a ticket that is equally fit for a path.
std::string transferTarget(std::string_view ticket) {
  std::string target(kTransferPathPrefix);
  target += ticket;
  return target;
}

}  // namespace vantori
