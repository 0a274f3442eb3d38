#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantori {

// The parts of a "vantori://mac-import?host=…&port=…&ticket=…&key=…" transfer link.
struct TransferLink {
  std::string host;
  std::uint16_t port = 0;
  std::string ticket;
  std::vector<std::uint8_t> key;

  bool operator==(const TransferLink&) const = default;
};

// The link's parts; nothing when it is not a vantori://mac-import URL with a host, a port of
// 1 to 65535, a ticket of URL-safe base64 characters and a URL-safe base64 key of 16, 24 or 32
// bytes. Pure.
std::optional<TransferLink> parseTransferLink(std::string_view link);

// One HTTP response as received: status line parts, headers by lower-cased name, the body.
struct HttpReply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;

  bool operator==(const HttpReply&) const = default;
};

// Splits the bytes of a complete response (read until the peer closed); nothing when there is no
// head, no "HTTP/1.x <code>" status line, or the body does not match its Content-Length. Pure.
std::optional<HttpReply> parseHttpReply(std::string_view bytes);

// Outcome of an exchange or a transfer: the value, or a one-line error text.
template <typename T>
struct Fetched {
  std::optional<T> value;
  std::string error;
};

// Connects to host:port, sends `request` whole and reads until the peer closes. Fails on a name
// that does not resolve, a refused connection, `idleTimeout` without progress, or a reply that
// does not parse. Blocking; any thread.
Fetched<HttpReply> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));

// Fetches "/v1/transfer/<ticket>" from the link's host (or `hostOverride`) and opens the sealed
// body with the link's key and that target as associated data: the export file's bytes. Errors
// name refused connections, 404, 410, 500 and bodies that do not open. Blocking; any thread.
Fetched<std::vector<std::uint8_t>> receiveTransfer(const TransferLink& link,
                                                    const std::optional<std::string>& hostOverride = std::nullopt,
                                                    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));

}  // namespace vantori
