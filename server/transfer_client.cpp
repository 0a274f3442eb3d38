/*
 * Fetches one exported chat from another computer over plain HTTP/1.1 and opens its sealed body. A
 * link's text goes through parseTransferLink into the parts that receiveTransfer turns into a GET
 * request. exchange then runs the connection to its end on an io_context of its own, so the caller
 * blocks until the peer closes, something fails or the idle timer fires. The collected bytes pass
 * through parseHttpReply, and receiveTransfer maps the status to an error text or decrypts the
 * body. Failures of the network, the reply and the decryption travel back as text in Fetched.
 */
#include "server/transfer_client.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <charconv>
#include <cstring>
#include <functional>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/url.h"

namespace vantori {
namespace {

using asio::ip::tcp;

// Folds just `text`, so `lower` must already be lower case. Texts of different length compare
// unequal, as both ends are given to std::equal.
bool equalsAsciiLower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Admits no '=', '%', '/', space or line break, so a ticket that passes can be put into the
// request path without escaping.
bool isUrlSafeText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The first of several equal names wins: "port=1&port=2" gives "1".
std::optional<std::string> firstValue(const url::Url& link, std::string_view name) {
  for (const url::QueryItem& item : link.queryItems) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 8080 give
// "[::1]:8080".
std::string authority(const std::string& host, std::uint16_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

// Once the head is in, makes room for the announced body so that a large one is not copied on
// every growth of the buffer.
void reserveForBody(std::string& received, bool& sized) {
  const std::size_t headEnd = received.find("\r\n\r\n");
  // `sized` stays false here, so the next chunk tries again. Once the blank line is in, it is set
  // whether or not a length is found, and the scan is not repeated.
  if (headEnd == std::string::npos) return;
  sized = true;
  std::string_view head = std::string_view(received).substr(0, headEnd);
  // Starts at the line break that ends the status line; `start` is the position of the break
  // before each header line.
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos; start = head.find("\r\n", start + 2)) {
    // For the last line the inner find gives npos; the count is then far too large and substr cuts
    // it to the rest of the head.
    const std::string_view line = head.substr(start + 2, head.find("\r\n", start + 2) - (start + 2));
    if (line.size() < 15 || asciiLower(line.substr(0, 15)) != "content-length:") continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    // Trailing characters are tolerated, since the number is just a capacity hint; parseHttpReply
    // does the strict check. The limit below is 134,217,728 bytes, and the 4 added is the blank
    // line's "\r\n\r\n".
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A peer may announce anything; only plausible sizes are reserved up front.
    if (error == std::errc() && length <= (std::size_t{1} << 27)) received.reserve(headEnd + 4 + length);
    return;
  }
}

}  // namespace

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
  // Wider than the port field, so that 65536 is read as itself and refused by the range check
  // instead of being cut to 16 bits. Comparing `end` refuses trailing text such as "80x".
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (port->empty() || error != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> keyBytes = base64::decodeUrlSafe(*key);
  if (!keyBytes || (keyBytes->size() != 16 && keyBytes->size() != 24 && keyBytes->size() != 32)) return std::nullopt;
  parts.host = *host;
  parts.port = static_cast<std::uint16_t>(value);
  parts.ticket = *ticket;
  parts.key = std::move(*keyBytes);
  return parts;
}

std::optional<HttpReply> parseHttpReply(std::string_view bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, headEnd);
  const std::string_view body = bytes.substr(headEnd + 4);

  // npos when the head is a status line alone: substr then takes all of it and the header loop
  // does not run.
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // Twelve characters are "HTTP/1.", the minor version, a space and the three places of the code.
  // In "HTTP/1.1 404 Not Found" index 8 is the space, 9 to 11 hold the code and the reason starts
  // at 13.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') return std::nullopt;
  HttpReply reply;
  const auto [codeEnd, codeError] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, reply.status);
  if (codeError != std::errc() || codeEnd != statusLine.data() + 12) return std::nullopt;
  // A status line may end right after the code; the reason then stays empty.
  if (statusLine.size() > 12) {
    if (statusLine[12] != ' ') return std::nullopt;
    reply.reason = std::string(statusLine.substr(13));
  }
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    // One header line without a colon rejects the whole reply.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A repeated header replaces the earlier value. The name is lower-cased so that the lookup of
    // "content-length" below works for any spelling.
    reply.headers.insert_or_assign(asciiLower(line.substr(0, colon)), std::string(value));
  }
  // The length must equal the bytes received exactly, which catches a connection closed too early
  // as well as surplus bytes. Without the header, whatever came before the close is the body.
  if (const auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
    std::size_t expected = 0;
    const std::string& text = length->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (error != std::errc() || end != text.data() + text.size() || expected != body.size()) return std::nullopt;
  }
  reply.body.resize(body.size());
  if (!body.empty()) std::memcpy(reply.body.data(), body.data(), body.size());
  return reply;
}

Fetched<HttpReply> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds idleTimeout) {
  const std::string where = authority(host, port);
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code error;
  // Resolves synchronously, before the timer is armed, so `idleTimeout` does not cover the name
  // lookup.
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) return {std::nullopt, "cannot resolve " + host + ": " + error.message()};

  tcp::socket socket(io);
  asio::steady_timer idle(io);
  bool timedOut = false;
  // Restarts the deadline after each step. Setting a new expiry cancels the pending wait, whose
  // handler then gets an error and returns, so an old deadline cannot close the socket. When one
  // does expire, closing the socket makes the pending operation end with an error.
  const auto arm = [&] {
    idle.expires_after(idleTimeout);
    idle.async_wait([&](const asio::error_code& waited) {
      if (waited) return;
      timedOut = true;
      asio::error_code ignored;
      socket.close(ignored);
    });
  };

  std::string received;
  std::array<char, 65'536> chunk{};
  std::string failure;
  bool sized = false;
  // A std::function because the handler calls it again by name. The handlers capture this
  // function's locals by reference, which holds because io.run() finishes before they go out of
  // scope.
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const asio::error_code& readError, std::size_t count) {
      received.append(chunk.data(), count);
      if (!sized) reserveForBody(received, sized);
      // The peer's close is the normal end of the response. The timer must be cancelled here, or
      // run() would wait for it and the exchange would count as timed out.
      if (readError == asio::error::eof) {
        idle.cancel();
        return;
      }
      if (readError) {
        // After a timeout this error is merely the result of closing the socket, so it is not
        // recorded.
        if (!timedOut) failure = "connection to " + where + " failed: " + readError.message();
        idle.cancel();
        return;
      }
      arm();
      readMore();
    });
  };

  arm();
  asio::async_connect(socket, endpoints, [&](const asio::error_code& connectError, const tcp::endpoint&) {
    if (connectError) {
      if (!timedOut) failure = "cannot connect to " + where + ": " + connectError.message();
      idle.cancel();
      return;
    }
    arm();
    // The buffer refers to the caller's bytes without copying them; they stay valid as the caller
    // is blocked. The whole write shares one deadline.
    asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& writeError, std::size_t) {
      if (writeError) {
        if (!timedOut) failure = "cannot send the request to " + where + ": " + writeError.message();
        idle.cancel();
        return;
      }
      arm();
      readMore();
    });
  });
  // Returns once neither a socket operation nor a timer wait is pending, which is why each ending
  // above cancels the timer.
  io.run();

  if (timedOut) return {std::nullopt, "no answer from " + where + " within " + std::to_string(idleTimeout.count()) + " ms"};
  if (!failure.empty()) return {std::nullopt, failure};
  std::optional<HttpReply> reply = parseHttpReply(received);
  if (!reply) return {std::nullopt, "incomplete or malformed response from " + where};
  return {std::move(reply), {}};
}

Fetched<std::vector<std::uint8_t>> receiveTransfer(const TransferLink& link,
                                                    const std::optional<std::string>& hostOverride,
                                                    std::chrono::milliseconds idleTimeout) {
  // The override replaces the host alone; the port still comes from the link.
  const std::string host = hostOverride.value_or(link.host);
  // Used twice: as the request path and as the associated data when opening the body. Both must be
  // the same text, or the body will not open.
  const std::string target = "/v1/transfer/" + link.ticket;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + authority(host, link.port) + "\r\nConnection: close\r\n\r\n";
  Fetched<HttpReply> fetched = exchange(host, link.port, request, idleTimeout);
  if (!fetched.value) return {std::nullopt, std::move(fetched.error)};

  const HttpReply& reply = *fetched.value;
  const std::string status = "HTTP " + std::to_string(reply.status) + " " + reply.reason;
  switch (reply.status) {
    case 200:
      break;
    case 404:
      return {std::nullopt, "transfer not found: the chat is no longer offered (" + status + ")"};
    case 410:
      return {std::nullopt, "transfer link expired or unknown (" + status + ")"};
    case 500:
      return {std::nullopt, "the computer could not send the transfer (" + status + ")"};
    default:
      return {std::nullopt, "unexpected response (" + status + ")"};
  }
  std::optional<std::vector<std::uint8_t>> opened = crypto::open(reply.body, link.key, target);
  if (!opened) return {std::nullopt, "the transfer does not open with the link's key"};
  return {std::move(opened), {}};
}

}  // namespace vantori
