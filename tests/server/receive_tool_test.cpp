// vantori-receive end to end: the built executable against a real server on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base64.h"
#include "platform/files.h"
#include "tests/server/server_fixture.h"

extern char** environ;

namespace vantori {
namespace {

using testing::RunningServer;
using testing::ServedFolder;

const std::string kChatText = testing::randomText(300'000, 3) + "\n{\"text\":\"end\"}\n";
const std::string kFile = "Chat (9) Vantori Wrapped.jsonl.txt";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun runTool(const std::vector<std::string>& arguments) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<std::string> all = {VANTORI_RECEIVE_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, VANTORI_RECEIVE_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start vantori-receive");

  ToolRun run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    if (::poll(fds, 2, 30'000) <= 0) break;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
      if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
        continue;
      }
      (fd.fd == outPipe[0] ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string linkFor(std::uint16_t port, const std::string& ticket, const std::vector<std::uint8_t>& key) {
  // The link names a documentation address that is never reached; --host points at loopback.
  return "vantori://mac-import?host=192.0.2.1&port=" + std::to_string(port) + "&ticket=" + ticket +
         "&key=" + base64::encodeUrlSafe(key);
}

bool isOneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// A one-shot server on 127.0.0.1 that answers whatever comes with fixed bytes.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char chunk[4096];
      ssize_t got;
      while (head.find("\r\n\r\n") == std::string::npos && (got = ::recv(client, chunk, sizeof chunk, 0)) > 0) {
        head.append(chunk, static_cast<std::size_t>(got));
      }
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ReceiveTool : public ::testing::Test {
 protected:
  ReceiveTool() { folder.addChat("chat-9", kFile, kChatText, std::string("Chat")); }

  ServedFolder folder;
};

TEST_F(ReceiveTool, writesTheExportFileByteForByteToTheOutputFile) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const auto output = folder.root() / "received.txt";
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "127.0.0.1", "-o", output});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(files::readAll(output) == kChatText);
}

TEST_F(ReceiveTool, writesToStandardOutputWithoutAnOutputFile) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const ToolRun run = runTool({"--host", "127.0.0.1", linkFor(running.port, grant->ticket, grant->key)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == kChatText);
}

TEST_F(ReceiveTool, linkHostIsUsedWithoutHostOption) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const std::string link = "vantori://mac-import?host=127.0.0.1&port=" + std::to_string(running.port) +
                           "&ticket=" + grant->ticket + "&key=" + base64::encodeUrlSafe(grant->key);
  const ToolRun run = runTool({link});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == kChatText);
}

TEST_F(ReceiveTool, ipv6LoopbackHostIsReached) {
  if (!testing::hasIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "::1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == kChatText);
}

TEST_F(ReceiveTool, malformedLinksFailWithOneLine) {
  const std::string key = base64::encodeUrlSafe(std::vector<std::uint8_t>(32, 9));
  const std::vector<std::string> links = {
      "not a link",
      "https://mac-import?host=127.0.0.1&port=1&ticket=t&key=" + key,
      "vantori://other?host=127.0.0.1&port=1&ticket=t&key=" + key,
      "vantori://mac-import?port=1&ticket=t&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=0&ticket=t&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=65536&ticket=t&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=x1&ticket=t&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=1&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=1&ticket=a/b&key=" + key,
      "vantori://mac-import?host=127.0.0.1&port=1&ticket=t",
      "vantori://mac-import?host=127.0.0.1&port=1&ticket=t&key=short",
      "vantori://mac-import?host=127.0.0.1&port=1&ticket=t&key=%ZZ",
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const ToolRun run = runTool({link, "--host", "127.0.0.1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(isOneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find("malformed transfer link"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ReceiveTool, wrongArgumentsShowUsage) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--host"}, {"--bogus", "x"}, {"a", "b"}}) {
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: vantori-receive LINK"), std::string::npos);
  }
}

TEST_F(ReceiveTool, refusedConnectionFailsWithOneLine) {
  const std::uint16_t port = testing::unusedPort();
  const ToolRun run = runTool({linkFor(port, "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneLine(run.err));
  EXPECT_EQ(run.err, "vantori-receive: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

TEST_F(ReceiveTool, serverRefusalsFailWithTheirStatus) {
  folder.addChat("chat-10", "ten.txt", "ten");
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());

  const ToolRun unknown = runTool({linkFor(running.port, std::string(43, 'Q'), grant->key), "--host", "127.0.0.1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(isOneLine(unknown.err));
  EXPECT_NE(unknown.err.find("HTTP 410 Transfer Expired"), std::string::npos) << unknown.err;

  running.server->update({"chat-10"}, folder.output());
  const ToolRun gone = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "127.0.0.1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(isOneLine(gone.err));
  EXPECT_NE(gone.err.find("HTTP 404 Not Found"), std::string::npos) << gone.err;
  EXPECT_EQ(gone.out, "");
}

TEST_F(ReceiveTool, transferFailedOnTheComputerFailsWithItsStatus) {
  const CannedServer canned(
      "HTTP/1.1 500 Transfer Failed\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
  const ToolRun run = runTool({linkFor(canned.port(), "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneLine(run.err));
  EXPECT_NE(run.err.find("HTTP 500 Transfer Failed"), std::string::npos) << run.err;
}

TEST_F(ReceiveTool, bodyThatDoesNotOpenWithTheLinkKeyFails) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.server->issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  std::vector<std::uint8_t> wrongKey = grant->key;
  wrongKey[0] ^= 1;
  const auto output = folder.root() / "received.txt";
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, wrongKey), "--host", "127.0.0.1", "-o", output});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vantori-receive: the transfer does not open with the link's key\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(ReceiveTool, truncatedResponseFails) {
  const CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  const ToolRun run = runTool({linkFor(canned.port(), "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneLine(run.err));
  EXPECT_NE(run.err.find("incomplete or malformed response"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vantori
