// Reading heads and writing responses over real connections on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::RunningServer;
using testing::ServedFolder;
using testing::TestSocket;

// Both the error and the success response carry these two lines directly after Content-Length, and
// the tests that compare exact bytes rely on that order.
constexpr const char* kFixedHeaders = "Connection: close\r\nCache-Control: no-store\r\n";

// GoogleTest builds a new fixture for each test, so every test has its own served folder and can
// add files without affecting the others. Each test starts its own server, as the options differ.
class ServerFraming : public ::testing::Test {
 protected:
  ServerFraming() { folder.addChat("chat-1", "one.txt", "hello", std::string("One")); }

  // The bearer token is what gets this request a 200; the same request without it is answered with
  // 401.
  std::string manifestRequest() const { return testing::requestFor("/v1/manifest", {bearer(folder.token())}); }

  ServedFolder folder;
};

TEST_F(ServerFraming, headDeliveredOneByteAtATimeIsRoutedOnce) {
  // Declared before the server, so that the counter outlives the hook that refers to it. It is
  // atomic so that the hook may run on another thread than the test.
  std::atomic<int> syncs = 0;
  RunningServer running(folder, {"chat-1"}, {},
                        [&syncs](SyncServer& server) { server.onPhoneSync = [&syncs](auto) { ++syncs; }; });
  TestSocket socket(running.port);
  for (const char c : manifestRequest()) {
    socket.send(std::string_view(&c, 1));
    // TCP does not keep the boundaries between sends. The pause makes it likely that the server
    // really sees many small reads instead of one merged read.
    std::this_thread::sleep_for(1ms);
  }
  const TestSocket::Received received = socket.readAll();
  ASSERT_TRUE(received.closed);
  const auto reply = parseHttpReply(received.bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(crypto::open(reply->body, folder.key(), "/v1/manifest").has_value());
  // Routing the same head again on a later read would raise the count to 2.
  EXPECT_EQ(syncs.load(), 1);
}

TEST_F(ServerFraming, bodyAfterTheHeadIsNeverReadAndDoesNotDelayTheResponse) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  // The announced body is far longer than what is sent, and the connection stays open.
  socket.send("GET /v1/manifest HTTP/1.1\r\n" + bearer(folder.token()) +
              "\r\nContent-Length: 1000000\r\n\r\n" + std::string(200'000, 'b'));
  // Only 200,000 of the announced 1,000,000 bytes were sent, so a server that waited for the body
  // would still be waiting when these five seconds are over.
  const TestSocket::Received received = socket.readAll(5s);
  ASSERT_TRUE(received.closed);
  const auto reply = parseHttpReply(received.bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// Closing a socket that still holds unread input can make TCP reset the connection, and a reset
// may discard response bytes that the client has not received yet. The unread request body and the
// slow reader create just that situation, and the response must still arrive complete.
TEST_F(ServerFraming, largeResponseArrivesWholeThoughTheRequestBodyIsUnread) {
  folder.addChat("chat-1", "big.txt", testing::randomText(3'000'000));
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  socket.send(testing::requestFor("/v1/files/big.txt", {bearer(folder.token()), "Content-Length: 200000"}) +
              std::string(200'000, 'b'));
  // A slow reader: the response is still in the server's send buffer when the server is done.
  std::this_thread::sleep_for(300ms);
  const TestSocket::Received received = socket.readAll(5s);
  ASSERT_TRUE(received.closed);
  const auto reply = parseHttpReply(received.bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // The body is 28 bytes longer than the file, here 3,000,000 + 28. The five-byte file in a later
  // test gives 33 in the same way.
  EXPECT_EQ(reply->body.size(), 3'000'028u);
}

TEST_F(ServerFraming, moreThan16384BytesWithoutTerminatorCloseWithoutResponse) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  // The padding alone is one byte over 16,384, and no empty line follows it, so the limit is
  // passed whatever the request line adds.
  socket.send("GET /v1/manifest HTTP/1.1\r\nX-Pad: " + std::string(16'385, 'p'));
  const TestSocket::Received received = socket.readAll();
  EXPECT_TRUE(received.closed);
  // Not even an error status is sent: the client sees just the end of the stream.
  EXPECT_EQ(received.bytes, "");
}

TEST_F(ServerFraming, terminatorArrivingAfter16384BytesIsStillAccepted) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  std::string head = manifestRequest();
  head.resize(head.size() - 2);  // everything but the final empty line
  // "X-Pad: " takes 7 bytes and the line end 2, hence the 9. If the head has 100 bytes so far,
  // 16,274 letters are added, and 100 + 7 + 16,274 + 2 = 16,383.
  head += "X-Pad: " + std::string(16'383 - head.size() - 9, 'p') + "\r\n";
  ASSERT_EQ(head.size(), 16'383u);
  // 16,384 bytes without the terminator are kept; its last byte completes it.
  socket.send(head + "\r");
  // Gives the server time to read the first part on its own, so that it holds exactly 16,384 bytes
  // ending in CR LF CR. Sent together, the two parts could arrive in one read and the limit would
  // not be met without a terminator.
  std::this_thread::sleep_for(100ms);
  socket.send("\n");
  const auto reply = parseHttpReply(socket.readAll().bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerFraming, clientClosingBeforeTheTerminatorGetsNoResponse) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  socket.send("GET /v1/manifest HTTP/1.1\r\n" + bearer(folder.token()) + "\r\n");
  // Only the sending direction is closed. The client can still read, so an answer from the server
  // would be noticed.
  socket.shutdownSending();
  const TestSocket::Received received = socket.readAll();
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
  // A new connection shows that the server keeps serving after a client has given up halfway.
  const auto next = testing::fetch(running.port, manifestRequest());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerFraming, invalidUtf8InTheHeadStillRoutes) {
  RunningServer running(folder, {"chat-1"});
  // The last byte, C3, begins a two-byte sequence, but the line end follows it. If the repair
  // swallowed the CR, the bearer line after it would no longer be a header of its own and the
  // answer would not be 200.
  const auto junkHeader = testing::fetch(
      running.port, testing::requestFor("/v1/manifest", {"X-Junk: \xFF\xFE\xC3", bearer(folder.token())}));
  ASSERT_TRUE(junkHeader.has_value());
  EXPECT_EQ(junkHeader->status, 200);
  // The bad byte in the target becomes U+FFFD, which is no open ticket.
  const auto junkTarget = testing::fetch(running.port, testing::requestFor("/v1/transfer/\xFF"));
  ASSERT_TRUE(junkTarget.has_value());
  EXPECT_EQ(junkTarget->status, 410);
}

TEST_F(ServerFraming, errorResponseIsStatusLineFixedHeadersAndZeroLength) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  socket.send(testing::requestFor("/v1/manifest"));
  const TestSocket::Received received = socket.readAll();
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n") + kFixedHeaders + "\r\n");
}

TEST_F(ServerFraming, successResponseAddsOnlyTheRoutesHeaders) {
  RunningServer running(folder, {"chat-1"});
  TestSocket socket(running.port);
  socket.send(testing::requestFor("/v1/files/one.txt", {bearer(folder.token())}));
  const TestSocket::Received received = socket.readAll();
  ASSERT_TRUE(received.closed);
  const std::size_t headEnd = received.bytes.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // Route header lines come in the map's order; this server's map is sorted by name.
  EXPECT_EQ(received.bytes.substr(0, headEnd + 4), std::string("HTTP/1.1 200 OK\r\nContent-Length: 33\r\n") +
                                                       kFixedHeaders +
                                                       "Content-Type: application/octet-stream\r\n"
                                                       "X-Epoch: EPOCH-1\r\nX-File-Size: 5\r\nX-Offset: 0\r\n\r\n");
  // Content-Length counts the 33 bytes of the body as sent, while X-File-Size gives the 5 bytes of
  // the file itself.
  EXPECT_EQ(received.bytes.size(), headEnd + 4 + 33);
}

TEST_F(ServerFraming, headNotCompletedWithinTheTimeoutIsClosedWithoutResponse) {
  SyncServer::Options options;
  options.headTimeout = 200ms;
  RunningServer running(folder, {"chat-1"}, options);
  TestSocket socket(running.port);
  const auto started = std::chrono::steady_clock::now();
  socket.send("GET /v1/manifest HTTP/1.1\r\n");
  const TestSocket::Received received = socket.readAll(5s);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
  // The clock starts after the connection is made, so the server's timer may have begun slightly
  // earlier. The bound is therefore 10 ms below the timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
}

TEST_F(ServerFraming, headCompletedInTimeIsAnsweredDespiteTheTimeout) {
  SyncServer::Options options;
  options.headTimeout = 300ms;
  RunningServer running(folder, {"chat-1"}, options);
  TestSocket socket(running.port);
  const std::string request = manifestRequest();
  socket.send(request.substr(0, 10));
  // The pause splits the head over two reads but stays well within the 300 ms, so a head that
  // arrives in pieces is answered as long as it is finished in time.
  std::this_thread::sleep_for(100ms);
  socket.send(request.substr(10));
  const auto reply = parseHttpReply(socket.readAll().bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vantori
