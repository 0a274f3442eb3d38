#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer_link.h"
#include "platform/crypto.h"

namespace vantori {

// One HTTP response as received: status line parts, headers by lower-cased name, the body.
struct HttpReply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;

  bool operator==(const HttpReply&) const = default;
};

// The largest body a transfer response can have: the largest export file served plus the seal.
inline constexpr std::uint64_t kMaxTransferBody = kMaxTransferSize + crypto::kSealOverhead;

// The status line and header lines of a response head (without its final CR LF CR LF); nothing
// when there is no "HTTP/1.<digit> <three digits>" status line or a header line has no colon. Pure.
std::optional<HttpReply> parseHttpHead(std::string_view head);

// Splits the bytes of a complete response (read until the peer closed); nothing when there is no
// head, no "HTTP/1.<digit> <three digits>" status line, or the body does not match its
// Content-Length. Pure.
std::optional<HttpReply> parseHttpReply(std::string_view bytes);

// Outcome of an exchange or a transfer: the value, or a one-line error text.
template <typename T>
struct Fetched {
  std::optional<T> value;
  std::string error;
};

// Connects to host:port, sends `request` whole and reads until the peer closes. Fails on a name
// that does not resolve, a refused connection, `idleTimeout` without progress, a reply that does
// not parse, or one that grows past `maxBytes`. Blocking; any thread.
Fetched<HttpReply> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                            std::size_t maxBytes = kMaxTransferBody + 65'536);

// Receives the plaintext of a transfer.
using PlaintextSink = std::function<bool(std::span<const std::uint8_t> piece)>;

// Fetches transferTarget(ticket) from the link's host (or `hostOverride`) and opens the sealed
// body as it arrives, handing the plaintext to `sink` piece by piece (a false from `sink` stops
// with `sinkError`). The pieces are authenticated only when the result has a value (the number of
// plaintext bytes): until then the caller must treat them as provisional. A body announced larger
// than kMaxTransferBody is refused before it is read, and reading stops as soon as a body goes
// past its announced length or that limit; memory stays small whatever the peer sends. Errors
// name refused connections, 404, 410, 500, oversized and short bodies, and bodies that do not
// open. Blocking; any thread.
Fetched<std::uint64_t> receiveTransferInto(const TransferLink& link, const PlaintextSink& sink,
                                           const std::optional<std::string>& hostOverride = std::nullopt,
                                           std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                                           const std::string& sinkError = "cannot write the export file");

// receiveTransferInto collecting the export file's bytes in memory (at most 64 MiB).
Fetched<std::vector<std::uint8_t>> receiveTransfer(const TransferLink& link,
                                                    const std::optional<std::string>& hostOverride = std::nullopt,
                                                    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));

}  // namespace vantori
