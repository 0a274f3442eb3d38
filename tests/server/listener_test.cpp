// Starting, moving and protecting the listener, over real sockets on the loopback interface.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::PortReports;
using testing::RunningServer;
using testing::ServedFolder;
using testing::TestSocket;

class ServerListener : public ::testing::Test {
 protected:
  ServerListener() { folder.addChat("chat-1", "one.txt", "hello", std::string("One")); }

  // Makes one complete request on a new connection. A refused connection, an unreadable reply and
  // any status but 200 all give false, so tests can call it repeatedly until the server has room
  // again.
  bool answers(std::uint16_t port, bool ipv6 = false) {
    TestSocket socket(port, ipv6);
    if (!socket.connected()) return false;
    socket.send(testing::requestFor("/v1/manifest", {bearer(folder.token())}));
    const auto reply = parseHttpReply(socket.readAll().bytes);
    return reply && reply->status == 200;
  }

  ServedFolder folder;
};

// A listening socket on every interface that holds a port for the test.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this option off, the IPv6 socket takes IPv4 connections too, so the port is occupied
    // for both families.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    // The address still has port 0 when it is bound, which lets the system choose a free port.
    // getsockname then writes the chosen port back into the same structure.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(address.sin6_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ServerListener, startOnZeroReportsThePortTheSystemChose) {
  RunningServer running(folder, {"chat-1"});
  EXPECT_NE(running.port, 0);
  EXPECT_TRUE(answers(running.port));
}

TEST_F(ServerListener, freeFixedPortIsTaken) {
  // The hook holds its own reference to the reports, so they stay alive as long as the hook does.
  auto reports = std::make_shared<PortReports>();
  const auto owned = testing::localServer();
  SyncServer& server = *owned;
  // Set before the start, so that the report of the port cannot be missed.
  server.onReady = [reports](std::uint16_t port) { reports->add(port); };
  server.update({"chat-1"}, folder.output());
  const std::uint16_t wanted = testing::unusedPort();
  server.start(wanted);
  EXPECT_EQ(reports->next(), wanted);
  EXPECT_TRUE(answers(wanted));
}

TEST_F(ServerListener, takenFixedPortEndsOnAnotherPort) {
  const PortHolder holder;
  auto reports = std::make_shared<PortReports>();
  const auto owned = testing::localServer();
  SyncServer& server = *owned;
  server.onReady = [reports](std::uint16_t port) { reports->add(port); };
  server.update({"chat-1"}, folder.output());
  server.start(holder.port());
  const std::optional<std::uint16_t> port = reports->next();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, holder.port());
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(answers(*port));
  // Waits a little for a second report: the failed try on the held port must not be announced in
  // addition to the port that was finally used.
  EXPECT_FALSE(reports->next(200ms).has_value());
}

TEST_F(ServerListener, secondStartMovesToANewListener) {
  RunningServer running(folder, {"chat-1"});
  const std::uint16_t first = running.port;
  const std::uint16_t wanted = testing::unusedPort();
  running.server->start(wanted);
  EXPECT_EQ(running.reports->next(), wanted);
  EXPECT_TRUE(answers(wanted));
  // Once the new port has been reported, the old one must no longer accept connections.
  EXPECT_FALSE(TestSocket(first).connected());
}

TEST_F(ServerListener, readyIsReportedOnTheServerThread) {
  // Declared before the server, so the hook's reference stays valid for as long as the server
  // exists.
  std::promise<std::string> name;
  const auto owned = testing::localServer();
  SyncServer& server = *owned;
  server.onReady = [&name](std::uint16_t) {
    // Linux limits a thread name to 15 characters and the closing zero, which is exactly the
    // length of the name expected below.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  };
  server.start(0);
  auto future = name.get_future();
  // Checks with a time limit first, since get() alone would wait forever if the hook never ran.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), "VantoriSync.ser");
}

TEST_F(ServerListener, listensOnIpv6LoopbackAsWell) {
  if (!testing::hasIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  RunningServer running(folder, {"chat-1"});
  EXPECT_TRUE(answers(running.port, true));
  EXPECT_TRUE(answers(running.port, false));
}

TEST_F(ServerListener, aFloodFromOneHostDoesNotStopAnotherHostsRequest) {
  // The program's caps and head timeout: only the per-host share frees the listener here.
  RunningServer running(folder, {"chat-1"});
  std::vector<std::unique_ptr<TestSocket>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<TestSocket>(running.port));
    // Connecting succeeds even beyond the host's share, because the system completes the handshake
    // before the server accepts. The refusal shows only later, as an early end of the stream.
    ASSERT_TRUE(flood.back()->connected());
    if (i % 2 == 0) flood.back()->send("GET /v1/man");  // half of them even half a head
  }
  // The host's first 16 stay open; those beyond are closed at once, without a response.
  int open = 0;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    // A connection that stays open never reaches the end of its stream, so the first 16 get just a
    // short wait. The others get up to two seconds for their close to arrive.
    const TestSocket::Received received = flood[i]->readAll(i < 16 ? 50ms : 2s);
    EXPECT_EQ(received.bytes, "");
    if (!received.closed) ++open;
    if (i >= 16) {
      EXPECT_TRUE(received.closed) << "connection " << i;
    }
  }
  EXPECT_EQ(open, 16);

  TestSocket other(running.port, testing::From{"127.0.0.2"});
  ASSERT_TRUE(other.connected());
  other.send(testing::requestFor("/v1/manifest", {bearer(folder.token())}));
  const auto reply = parseHttpReply(other.readAll(2s).bytes);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);

  // A closed connection gives its place back to its host.
  flood.clear();
  bool answered = false;
  // The server notices the closed connections in its own time, so the request is repeated up to 50
  // times, with 20 ms between tries.
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    answered = answers(running.port);
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServerListener, hostShareIsCountedPerAddressAndInjectable) {
  SyncServer::Options options;
  options.maxConnectionsPerPeer = 2;
  RunningServer running(folder, {"chat-1"}, options);
  TestSocket first(running.port);
  TestSocket second(running.port, testing::From{"127.0.0.1"});
  TestSocket elsewhere(running.port, testing::From{"127.0.0.2"});
  TestSocket third(running.port);
  ASSERT_TRUE(first.connected() && second.connected() && elsewhere.connected() && third.connected());
  const TestSocket::Received refused = third.readAll(2s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_FALSE(first.readAll(50ms).closed);
  EXPECT_FALSE(elsewhere.readAll(50ms).closed);
}

TEST_F(ServerListener, connectionBeyondTheLimitIsClosedAtOnceAndAcceptingGoesOn) {
  SyncServer::Options options;
  // Four is below the default share of 16 per host, so here the total limit is what refuses the
  // fifth connection.
  options.maxConnections = 4;
  RunningServer running(folder, {"chat-1"}, options);
  std::vector<std::unique_ptr<TestSocket>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<TestSocket>(running.port));

  TestSocket extra(running.port);
  // The request is complete and carries the token, so the missing answer can only come from the
  // limit.
  extra.send(testing::requestFor("/v1/manifest", {bearer(folder.token())}));
  const TestSocket::Received refused = extra.readAll(5s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  idle.clear();
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    answered = answers(running.port);
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServerListener, acceptingGoesOnAfterRunningOutOfFileDescriptors) {
  SyncServer::Options options;
  // Short enough for several failed tries to fit into the 150 ms during which no descriptor is
  // free.
  options.acceptRetryDelay = 20ms;
  RunningServer running(folder, {"chat-1"}, options);

  // Client sockets are made first; then the process may open no further descriptor, so every
  // accept of theirs fails with "too many open files" until the limit is lifted again.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  for (const int fd : clients) {
    ASSERT_GE(fd, 0);
    highest = std::max(highest, fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one more than the highest number a descriptor may have. If the clients got 9, 10
  // and 11, it becomes 12. New descriptors take the lowest free number, so those below are
  // normally in use already.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string request = testing::requestFor("/v1/manifest", {bearer(folder.token())});
  for (const int fd : clients) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(running.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Neither connecting nor sending needs a new descriptor. The system completes the handshake
    // and buffers the request while the connection waits to be accepted.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  std::this_thread::sleep_for(150ms);
  // Duplicating a descriptor fails only if no number is free below the limit, which confirms that
  // the process really had run out.
  const int blocked = ::dup(0);
  EXPECT_LT(blocked, 0);
  // Has to come before the replies are read, as the server cannot accept the waiting clients until
  // it may open descriptors again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  for (const int fd : clients) {
    // Limits each read to five seconds, so a client that was never accepted fails the test instead
    // of blocking it.
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string received;
    char chunk[4096];
    // Zero means that the server has closed and a negative value an error or a timeout. Both end
    // the loop, and the parsed reply then decides.
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    const auto reply = parseHttpReply(received);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ServerListener, droppingTheServerClosesItsListener) {
  // Kept outside the block, because the port is tried again after the server is gone. Locals are
  // destroyed in reverse order, so the client socket closes first and the server after it.
  std::uint16_t port = 0;
  {
    RunningServer running(folder, {"chat-1"});
    port = running.port;
    TestSocket open(port);
    ASSERT_TRUE(open.connected());
  }
  EXPECT_FALSE(TestSocket(port).connected());
}

}  // namespace
}  // namespace vantori
