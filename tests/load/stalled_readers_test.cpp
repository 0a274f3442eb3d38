// Peers that ask for a 64 MiB transfer and then read nothing: the server, in a child process, holds
// only a small buffer for each while they stall, and closes them once the stall timeout has passed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/route.h"
#include "tests/load/server_process.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::openDescriptors;
using testing::statusBytes;

constexpr int kStalledPeers = 20;
constexpr auto kStallTimeout = 1500ms;

// A client that sends its request and then never reads, with a small receive buffer so that the
// kernel takes little of the response off the server.
class StalledPeer {
 public:
  StalledPeer(std::uint16_t port, const std::string& from, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StalledPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Reads what the server left before it closed; the byte count, or -1 when it did not close.
  std::int64_t drain() {
    std::int64_t total = 0;
    char chunk[65536];
    while (true) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 5000) <= 0) return -1;
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return total;
      total += got;
    }
  }

 private:
  int fd_ = -1;
};

TEST(StalledReaders, holdLittleMemoryAndAreClosedAfterTheStallTimeout) {
  testing::ServedFolder folder;
  folder.addSparseChat("chat-big", "big.txt", kMaxTransferSize);
  SyncServer::Options options;
  options.stallTimeout = kStallTimeout;
  testing::ServerProcess server(folder, {"chat-big"}, options);
  const std::optional<TransferGrant> grant = server.issueTransfer("big.txt");
  ASSERT_TRUE(grant.has_value());
  const std::size_t baseDescriptors = openDescriptors(server.pid());

  ASSERT_TRUE(server.trim());
  const std::int64_t idle = statusBytes(server.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";

  // Two hosts, so that each stays within its share of connections.
  const std::string request = testing::requestFor("/v1/transfer/" + grant->ticket);
  std::vector<std::unique_ptr<StalledPeer>> peers;
  const auto opened = Clock::now();
  for (int i = 0; i < kStalledPeers; ++i) {
    peers.push_back(std::make_unique<StalledPeer>(server.port(), i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", request));
    ASSERT_TRUE(peers.back()->connected());
  }

  // Every connection (its socket and its open export file) is still there shortly after.
  std::this_thread::sleep_for(kStallTimeout / 3);
  EXPECT_GE(openDescriptors(server.pid()), baseDescriptors + 2 * kStalledPeers);
  const std::int64_t stalledMemory = statusBytes(server.pid(), "VmRSS");

  bool quiet = false;
  while (!quiet && Clock::now() - opened < kStallTimeout + 10s) {
    quiet = openDescriptors(server.pid()) <= baseDescriptors;
    if (!quiet) std::this_thread::sleep_for(20ms);
  }
  const auto closedAfter = Clock::now() - opened;
  EXPECT_TRUE(quiet) << openDescriptors(server.pid()) << " descriptors, " << baseDescriptors << " at the start";
  EXPECT_GE(closedAfter, kStallTimeout);

  // The kernel updates the recorded peak lazily; the sample taken while stalled counts too.
  const std::int64_t peak = std::max(statusBytes(server.pid(), "VmHWM"), stalledMemory);
  EXPECT_LT(peak - idle, 64 * 1024 * 1024) << "idle " << idle << " bytes, peak " << peak << " bytes";

  // Each got a part of the body, then the end of the connection.
  for (auto& peer : peers) {
    const std::int64_t received = peer->drain();
    EXPECT_GE(received, 0) << "the connection was not closed";
    EXPECT_LT(received, kMaxTransferSize);
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("stalled readers: %d peers of a 64 MiB transfer; server %.1f MiB idle, %.1f MiB while stalled, peak "
              "%.1f MiB above idle; closed after %.2f s\n",
              kStalledPeers, static_cast<double>(idle) / mib, static_cast<double>(stalledMemory) / mib,
              static_cast<double>(peak - idle) / mib, std::chrono::duration<double>(closedAfter).count());
}

}  // namespace
}  // namespace vantori
