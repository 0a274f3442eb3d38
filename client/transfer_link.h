#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantori {

// The path under which a ticket's transfer is fetched: this prefix, then the ticket.
inline constexpr std::string_view kTransferPathPrefix = "/v1/transfer/";

// The path under which a browser without the app opens a ticket's transfer: this prefix, then the
// ticket; the page it answers fetches transferTarget(ticket) itself.
inline constexpr std::string_view kBrowserPathPrefix = "/r/";

// Largest export file a transfer is offered, issued or served for.
inline constexpr std::int64_t kMaxTransferSize = 67'108'864;

// The parts of a "vantori://mac-import?host=…&port=…&ticket=…&key=…" transfer link.
struct TransferLink {
  std::string host;
  std::uint16_t port = 0;
  std::string ticket;
  std::vector<std::uint8_t> key;

  bool operator==(const TransferLink&) const = default;
};

// "vantori://mac-import?host=…&port=…&ticket=…&key=…": the four values in this order, each
// percent-encoded for a URL query (bytes outside A-Z a-z 0-9 "-" "." "_" "~" as %XX), the key in
// URL-safe base64 without "=". Pure.
std::string transferLink(std::string_view host, std::uint16_t port, std::string_view ticket,
                         std::span<const std::uint8_t> key);

// The link's parts; nothing when it is not a vantori://mac-import URL with a host, a port of
// 1 to 65535, a ticket of URL-safe base64 characters and a URL-safe base64 key of 16, 24 or 32
// bytes. Pure.
std::optional<TransferLink> parseTransferLink(std::string_view link);

// "http://HOST:PORT/r/TICKET#KEY", the link a phone's browser opens: the ticket percent-encoded as
// a path segment (bytes outside A-Z a-z 0-9 "-" "." "_" "~" as %XX), an IPv6 host in brackets,
// the key in URL-safe base64 without "=" in the fragment, which browsers never send. Pure.
std::string browserLink(std::string_view host, std::uint16_t port, std::string_view ticket,
                        std::span<const std::uint8_t> key);

// The request target of a ticket's transfer: kTransferPathPrefix + ticket. Pure.
std::string transferTarget(std::string_view ticket);

}  // namespace vantori
