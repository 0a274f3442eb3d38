/*
 * Fetches a sealed transfer over plain HTTP/1 and opens it while it arrives. One blocking exchange
 * routine drives the socket and an idle timer and hands raw chunks to a callback. The small-reply
 * path collects them up to a limit and parses the whole at the end; the transfer path parses the
 * head once, then feeds the body through a decrypting object to the caller's sink. Plaintext
 * therefore reaches the sink before the final tag is checked, and only a result with a value says
 * that it was authentic.
 */
#include "client/transfer_client.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <charconv>
#include <cstring>
#include <functional>

#include "platform/crypto.h"

namespace vantori {
namespace {

using asio::ip::tcp;

// Changes only the ASCII letters, independent of the locale, so that header names can be looked up
// in lower case whatever the peer sent.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An IPv6 address holds colons itself, so it needs brackets to keep the port apart: "::1" with
// 8080 becomes "[::1]:8080".
std::string authority(const std::string& host, std::uint16_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

// What a stream of response bytes tells its reader: go on, or stop here (the reader has what it
// needs, or has found a fault).
enum class Reading { more, stop };

// Connects, sends `request` whole and hands every chunk received to `onBytes` until the peer
// closes or `onBytes` stops; the error text, empty on success.
std::string streamExchange(const std::string& host, std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds idleTimeout,
                           const std::function<Reading(std::string_view bytes)>& onBytes) {
  const std::string where = authority(host, port);
  // Everything below runs on this thread inside io.run(), so the handlers may use the locals and
  // the caller's request by reference without locks.
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code error;
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, error);
  if (error) return "cannot resolve " + host + ": " + error.message();

  tcp::socket socket(io);
  asio::steady_timer idle(io);
  bool timedOut = false;
  // Restarts the idle limit. Moving the expiry cancels the wait already pending, whose handler
  // then gets an error and returns, so only a wait that ran its full time closes the socket. It is
  // called at each step of progress, so a long transfer may take any time as long as it never
  // falls silent.
  const auto arm = [&] {
    idle.expires_after(idleTimeout);
    idle.async_wait([&](const asio::error_code& waited) {
      if (waited) return;
      timedOut = true;
      asio::error_code ignored;
      socket.close(ignored);
    });
  };

  // One buffer serves all reads, so the view given to onBytes is valid only during that call and
  // must be copied to be kept.
  std::array<char, 65'536> chunk{};
  std::string failure;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const asio::error_code& readError, std::size_t count) {
      // A stop asked for by the reader is no failure here: the returned text stays empty, and the
      // caller has to remember its own reason.
      if (count > 0 && onBytes(std::string_view(chunk.data(), count)) == Reading::stop) {
        // Each way out cancels the timer, since io.run() returns only when no work is left; a
        // forgotten wait would hold the call until the limit and then report a timeout.
        idle.cancel();
        asio::error_code ignored;
        socket.close(ignored);
        return;
      }
      if (readError == asio::error::eof) {
        idle.cancel();
        return;
      }
      if (readError) {
        // Closing the socket on timeout makes the pending operation fail as well; that secondary
        // error is suppressed so the timeout message is the one returned.
        if (!timedOut) failure = "connection to " + where + " failed: " + readError.message();
        idle.cancel();
        return;
      }
      arm();
      readMore();
    });
  };

  // Armed before connecting, so an unreachable host is covered by the limit too. Resolving the
  // name above is synchronous and is not.
  arm();
  asio::async_connect(socket, endpoints, [&](const asio::error_code& connectError, const tcp::endpoint&) {
    if (connectError) {
      if (!timedOut) failure = "cannot connect to " + where + ": " + connectError.message();
      idle.cancel();
      return;
    }
    arm();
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
  io.run();

  if (timedOut) return "no answer from " + where + " within " + std::to_string(idleTimeout.count()) + " ms";
  return failure;
}

// The announced body length; nothing when there is no Content-Length, false in `valid` when it is
// not a decimal number.
std::optional<std::uint64_t> announcedLength(const HttpReply& head, bool& valid) {
  valid = true;
  const auto length = head.headers.find("content-length");
  if (length == head.headers.end()) return std::nullopt;
  std::uint64_t value = 0;
  const std::string& text = length->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All the text must be consumed: "12x" stops at the x and is invalid, as are an empty value, a
  // sign and a number beyond 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    valid = false;
    return std::nullopt;
  }
  return value;
}

constexpr std::size_t kMaxHead = 65'536;

}  // namespace

// Expects the head without its closing blank line, as an empty line has no colon and would be
// rejected. "HTTP/1.1 200 OK" gives status 200 from positions 9 to 11 and the reason "OK" from 13
// on; the reason may be absent. When a header is repeated, the last one wins.
std::optional<HttpReply> parseHttpHead(std::string_view head) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // "HTTP/1." and the minor version's digit, a space, three digits: from_chars alone would take a
  // sign for a code.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || !isDigit(statusLine[7]) || statusLine[8] != ' ' ||
      !std::all_of(statusLine.begin() + 9, statusLine.begin() + 12, isDigit)) {
    return std::nullopt;
  }
  HttpReply reply;
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, reply.status);
  if (statusLine.size() > 12) {
    if (statusLine[12] != ' ') return std::nullopt;
    reply.reason = std::string(statusLine.substr(13));
  }
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.insert_or_assign(asciiLower(line.substr(0, colon)), std::string(value));
  }
  return reply;
}

// For a reply received up to the close of the connection. A Content-Length must match the body
// exactly, so a cut-off reply is refused; without one, whatever came before the close counts as
// the body.
std::optional<HttpReply> parseHttpReply(std::string_view bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  const std::string_view body = bytes.substr(headEnd + 4);
  std::optional<HttpReply> reply = parseHttpHead(bytes.substr(0, headEnd));
  if (!reply) return std::nullopt;
  bool valid = true;
  const std::optional<std::uint64_t> expected = announcedLength(*reply, valid);
  if (!valid || (expected && *expected != body.size())) return std::nullopt;
  reply->body.resize(body.size());
  if (!body.empty()) std::memcpy(reply->body.data(), body.data(), body.size());
  return reply;
}

Fetched<HttpReply> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds idleTimeout, std::size_t maxBytes) {
  std::string received;
  bool tooLarge = false;
  std::string failure = streamExchange(host, port, request, idleTimeout, [&](std::string_view bytes) {
    // Tested before appending, so received never grows past maxBytes.
    if (received.size() + bytes.size() > maxBytes) {
      tooLarge = true;
      return Reading::stop;
    }
    received.append(bytes);
    return Reading::more;
  });
  const std::string where = authority(host, port);
  if (tooLarge) return {std::nullopt, "the response from " + where + " is larger than " + std::to_string(maxBytes) + " bytes"};
  if (!failure.empty()) return {std::nullopt, std::move(failure)};
  std::optional<HttpReply> reply = parseHttpReply(received);
  if (!reply) return {std::nullopt, "incomplete or malformed response from " + where};
  return {std::move(reply), {}};
}

namespace {

// Opens a transfer body as it streams in: the nonce first, the ciphertext opened as it comes with
// the last 16 bytes held back, since they may be the tag.
class BodyOpener {
 public:
  // The link and the sink are kept by reference and must outlive this object; the associated data
  // is moved in.
  BodyOpener(const TransferLink& link, std::string aad, const PlaintextSink& sink) : link_(link), aad_(std::move(aad)), sink_(sink) {}

  // False when the stream cannot go on (`error` says why).
  bool add(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    if (!stream_) {
      // The nonce may come split over chunks: with 5 bytes already gathered, only the missing ones
      // are taken and the rest of the chunk goes on as ciphertext.
      const std::size_t take = std::min(size, crypto::kNonceSize - nonce_.size());
      nonce_.insert(nonce_.end(), data, data + take);
      data += take;
      size -= take;
      if (nonce_.size() < crypto::kNonceSize) return true;
      stream_ = crypto::OpenStream::begin(link_.key, std::span<const std::uint8_t, crypto::kNonceSize>(nonce_.data(), crypto::kNonceSize), aad_);
      if (!stream_) {
        error = "the transfer does not open with the link's key";
        return false;
      }
    }
    held_.insert(held_.end(), data, data + size);
    if (held_.size() <= crypto::kTagSize) return true;
    // Any 16 bytes at the end might be the tag, so they wait until more follow: with 100 bytes
    // held, 84 are opened and passed on and 16 stay. The opening writes over the same buffer, and
    // the part handed out is erased afterwards.
    const std::size_t ready = held_.size() - crypto::kTagSize;
    if (!stream_->update(std::span<const std::uint8_t>(held_.data(), ready), held_.data())) {
      error = "the transfer does not open with the link's key";
      return false;
    }
    if (!sink_(std::span<const std::uint8_t>(held_.data(), ready))) {
      // Tells a refusal by the sink from a body that does not open, so the caller can choose the
      // right message.
      sinkFailed = true;
      return false;
    }
    opened += ready;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(ready));
    return true;
  }

  // True when what is held is a tag that authenticates the whole body.
  bool finish() {
    // Exactly one tag must remain. Fewer bytes mean the body was cut short; an empty plaintext is
    // valid and consists of the nonce and tag alone.
    if (!stream_ || held_.size() != crypto::kTagSize) return false;
    return stream_->finish(std::span<const std::uint8_t, crypto::kTagSize>(held_.data(), crypto::kTagSize));
  }

  std::string error;
  bool sinkFailed = false;
  std::uint64_t opened = 0;

 private:
  const TransferLink& link_;
  std::string aad_;
  const PlaintextSink& sink_;
  std::vector<std::uint8_t> nonce_;
  std::optional<crypto::OpenStream> stream_;
  std::vector<std::uint8_t> held_;
};

std::string statusError(const HttpReply& head) {
  const std::string status = "HTTP " + std::to_string(head.status) + " " + head.reason;
  switch (head.status) {
    case 404:
      return "transfer not found: the chat is no longer offered (" + status + ")";
    case 410:
      return "transfer link expired or unknown (" + status + ")";
    case 500:
      return "the computer could not send the transfer (" + status + ")";
    default:
      return "unexpected response (" + status + ")";
  }
}

}  // namespace

// Pieces go to the sink before the body is authenticated, so on any error the caller must discard
// what the sink has taken. The value returned is the number of plaintext bytes delivered. A host
// override changes only where to connect and the Host header, not the port or ticket.
Fetched<std::uint64_t> receiveTransferInto(const TransferLink& link, const PlaintextSink& sink,
                                           const std::optional<std::string>& hostOverride,
                                           std::chrono::milliseconds idleTimeout, const std::string& sinkError) {
  const std::string host = hostOverride.value_or(link.host);
  const std::string where = authority(host, link.port);
  const std::string target = transferTarget(link.ticket);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";

  std::string head;
  std::optional<HttpReply> reply;
  std::optional<std::uint64_t> announced;
  std::uint64_t bodyBytes = 0;
  std::string fault;
  // The request target is also the associated data, so a body sealed for another ticket fails to
  // authenticate even under the same key.
  BodyOpener opener(link, target, sink);
  const auto onBody = [&](std::string_view bytes) {
    bodyBytes += bytes.size();
    // Without an announced length the general maximum applies, so a peer that never stops sending
    // is still cut off.
    const std::uint64_t limit = announced.value_or(kMaxTransferBody);
    if (bodyBytes > limit) {
      fault = announced ? "the response from " + where + " is longer than it announced"
                        : "the response from " + where + " is larger than a transfer can be (over " +
                              std::to_string(kMaxTransferBody) + " bytes)";
      return Reading::stop;
    }
    if (!opener.add(bytes)) {
      fault = opener.sinkFailed ? sinkError : opener.error;
      return Reading::stop;
    }
    return Reading::more;
  };
  std::string failure = streamExchange(host, link.port, request, idleTimeout, [&](std::string_view bytes) {
    if (reply) return onBody(bytes);
    // The blank line may be split between chunks, so the search steps back 3 bytes: if 100 bytes
    // ended in the first three of its four characters, it starts again at 97. Earlier bytes need
    // no second look.
    const std::size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(bytes);
    const std::size_t end = head.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
      if (head.size() <= kMaxHead) return Reading::more;
      fault = "incomplete or malformed response from " + where;
      return Reading::stop;
    }
    reply = parseHttpHead(std::string_view(head).substr(0, end));
    bool valid = true;
    if (reply) announced = announcedLength(*reply, valid);
    if (!reply || !valid) {
      fault = "incomplete or malformed response from " + where;
      return Reading::stop;
    }
    // Checked before any body byte is opened, so the text of an error page never reaches the
    // opener or the sink.
    if (reply->status != 200) {
      fault = statusError(*reply);
      return Reading::stop;
    }
    if (announced && *announced > kMaxTransferBody) {
      fault = "the response from " + where + " is larger than a transfer can be (" + std::to_string(*announced) +
              " bytes announced)";
      return Reading::stop;
    }
    // The chunk that ends the head may already carry the start of the body. It is copied out
    // before head is released, and later chunks go straight to onBody because reply is now set.
    const std::string rest = head.substr(end + 4);
    std::string().swap(head);
    return rest.empty() ? Reading::more : onBody(rest);
  });
  // The order matters: a fault found here stops the exchange without a failure text, so it is
  // looked at first. Next come connection errors, then a body shorter than announced, and the tag
  // is checked only for a complete body.
  if (!fault.empty()) return {std::nullopt, std::move(fault)};
  if (!failure.empty()) return {std::nullopt, std::move(failure)};
  if (!reply || (announced && bodyBytes != *announced)) {
    return {std::nullopt, "incomplete or malformed response from " + where};
  }
  if (!opener.finish()) return {std::nullopt, "the transfer does not open with the link's key"};
  return {opener.opened, {}};
}

// Collects the pieces in memory and returns them only after the whole body has authenticated. Its
// sink accepts every piece, so the error text for a failing sink never comes into play.
Fetched<std::vector<std::uint8_t>> receiveTransfer(const TransferLink& link,
                                                    const std::optional<std::string>& hostOverride,
                                                    std::chrono::milliseconds idleTimeout) {
  std::vector<std::uint8_t> bytes;
  Fetched<std::uint64_t> received = receiveTransferInto(
      link,
      [&bytes](std::span<const std::uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      },
      hostOverride, idleTimeout);
  if (!received.value) {
    // Unauthenticated plaintext must not linger in freed memory.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    return {std::nullopt, std::move(received.error)};
  }
  return {std::move(bytes), {}};
}

}  // namespace vantori
