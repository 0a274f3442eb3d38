// The transfer client reading an arbitrary response from a peer on 127.0.0.1, sent in arbitrary
// pieces: it succeeds exactly when the whole response, parsed at once, is a 200 reply whose body
// opens with the link's key, and then hands over exactly the opened bytes; on every other
// response it fails with a text, never handing over more than the body could hold.
//
// Input: the response first, then (taken from the end) the sizes of the pieces it is sent in.

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer_client.h"
#include "client/transfer_link.h"
#include "fuzz/fuzz_support.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"

using namespace vantori;

namespace {

// A listening socket on 127.0.0.1 that the harness's peer answers from.
struct Listener {
  FileDescriptor fd;
  std::uint16_t port = 0;

  Listener() {
    fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fuzzing::require(fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(fd.get(), 4) == 0 &&
                         ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
                     "the harness listens on 127.0.0.1");
    port = ntohs(address.sin_port);
  }
};

const Listener& listener() {
  static const Listener value;
  return value;
}

// Takes one connection, reads the request head, sends `response` in `pieces`, ends its side and
// reads until the client is gone. Gives the request head it read.
std::string answerOnce(const std::string& response, const std::vector<std::size_t>& pieces) {
  const FileDescriptor peer(::accept4(listener().fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  fuzzing::require(peer.valid(), "the peer takes the client's connection");
  const int on = 1;
  ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65'536) {
    const ssize_t got = ::recv(peer.get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  for (std::size_t at = 0, i = 0; at < response.size(); ++i) {
    const std::size_t size = std::min(pieces[i % pieces.size()], response.size() - at);
    // A client that has stopped reading makes this fail; the rest is then not sent.
    if (::send(peer.get(), response.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
    at += size;
  }
  ::shutdown(peer.get(), SHUT_WR);
  while (::recv(peer.get(), chunk, sizeof chunk, 0) > 0) {
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (std::size_t& piece : pieces) piece = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string response = input.ConsumeRemainingBytesAsString();

  TransferLink link;
  link.host = "127.0.0.1";
  link.port = listener().port;
  link.ticket = std::string(fuzzing::kTransferTicket);
  link.key = fuzzing::transferKey();
  const std::string target = transferTarget(link.ticket);

  std::string request;
  std::thread peer([&] { request = answerOnce(response, pieces); });
  std::vector<std::uint8_t> handed;
  const Fetched<std::uint64_t> received = receiveTransferInto(
      link,
      [&handed](std::span<const std::uint8_t> piece) {
        handed.insert(handed.end(), piece.begin(), piece.end());
        return true;
      },
      std::nullopt, std::chrono::seconds(5));
  peer.join();

  fuzzing::require(request == "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(link.port) +
                                  "\r\nConnection: close\r\n\r\n",
                   "the client asks for the ticket's target");

  // The same response parsed whole, and its body opened at once.
  const std::optional<HttpReply> whole = parseHttpReply(response);
  std::optional<std::vector<std::uint8_t>> opened;
  if (whole && whole->status == 200 && whole->body.size() <= kMaxTransferBody) {
    opened = crypto::open(whole->body, link.key, target);
  }
  fuzzing::require(received.value.has_value() == opened.has_value(),
                   "a transfer succeeds exactly when the whole reply is a 200 whose body opens");
  if (opened) {
    fuzzing::require(*received.value == opened->size() && handed == *opened,
                     "a transfer hands over exactly the opened body");
    fuzzing::require(received.error.empty(), "a transfer that succeeds has no error");
    return 0;
  }
  fuzzing::require(!received.error.empty(), "a failed transfer says why");
  if (whole && whole->status != 200) {
    fuzzing::require(received.error.find("HTTP " + std::to_string(whole->status) + " ") != std::string::npos,
                     "a refusal names its status");
  }
  const std::size_t end = response.find("\r\n\r\n");
  const std::size_t body = end == std::string::npos ? 0 : response.size() - end - 4;
  fuzzing::require(handed.size() + crypto::kSealOverhead <= std::max(body, crypto::kSealOverhead),
                   "no more is handed over than the body could hold");
  return 0;
}
