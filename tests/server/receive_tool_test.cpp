// vantori-receive end to end: the built executable against a real server on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/base64.h"
#include "platform/files.h"
#include "tests/server/server_fixture.h"

// Starts the receive tool as a child process and judges it from outside, by its exit status, its
// two output streams, the files it leaves and its peak memory. For transfers that should work, a
// test starts a real server, gets a ticket and key from it and passes them to the tool as a link.
// For replies the real server would not give, CannedServer and FloodServer answer one connection
// with prepared bytes. Status 2 stands for arguments or a link the tool rejects, status 1 for a
// transfer that failed. The child receives the test's own environment through this variable.
extern char** environ;

namespace vantori {
namespace {

using testing::RunningServer;
using testing::ServedFolder;

// Larger than the 65,536-byte buffer runTool reads with, so output to a stream arrives over
// several reads. The fixed last line makes a cut-off end show up.
const std::string kChatText = testing::randomText(300'000, 3) + "\n{\"text\":\"end\"}\n";
const std::string kFile = "Chat (9) Vantori Wrapped.jsonl.txt";

struct ToolRun {
  // Stays -1 when the tool didn't exit by itself, for example when a signal ended it. No test
  // expects that value.
  int status = -1;
  std::string out;
  std::string err;
  // The tool's peak resident memory.
  std::int64_t maxResidentBytes = 0;
};

// Runs the tool with `input` on its standard input (empty input: none).
ToolRun runTool(const std::vector<std::string>& arguments, const std::string& input = {}) {
  int outPipe[2];
  int errPipe[2];
  int inPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0 || ::pipe(inPipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added: the pipe ends first become streams
  // 0, 1 and 2, then the parent's ends are closed.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // If the child kept this write end of its own input, it would never see the end of input after
  // the parent closes its copy.
  posix_spawn_file_actions_addclose(&actions, inPipe[1]);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<std::string> all = {VANTORI_RECEIVE_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, so that vector must neither change nor go away
  // before the spawn. The null pointer added after them ends the argument list.
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, VANTORI_RECEIVE_PATH, &actions, nullptr, argv.data(), environ);
  // Next the parent closes its copies of the child's ends. While it held the write ends of the
  // output pipes, reading them would never come to an end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  if (spawned != 0) throw std::runtime_error("cannot start vantori-receive");
  // A link is far smaller than the pipe's buffer.
  if (!input.empty() && ::write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot give the tool its input");
  }
  ::close(inPipe[1]);

  ToolRun run;
  // Both streams are watched together. Reading one to its end first could block for good once the
  // tool had filled the pipe of the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    if (::poll(fds, 2, 30'000) <= 0) break;
    for (pollfd& fd : fds) {
      // POLLHUP counts as readable too: data may still be waiting after the tool has closed its
      // end, and a read of 0 then reports the end.
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
      if (got <= 0) {
        ::close(fd.fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop again.
        fd.fd = -1;
        --open;
        continue;
      }
      (fd.fd == outPipe[0] ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in units of 1024 bytes.
  run.maxResidentBytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
  return run;
}

// The key is written in the URL-safe form of base64, which uses - and _ in place of + and /, since
// those two have meanings of their own in a URL. The ticket goes in unchanged.
std::string linkFor(std::uint16_t port, const std::string& ticket, const std::vector<std::uint8_t>& key) {
  // The link names a documentation address that is never reached; --host points at loopback.
  return "vantori://mac-import?host=192.0.2.1&port=" + std::to_string(port) + "&ticket=" + ticket +
         "&key=" + base64::encodeUrlSafe(key);
}

bool isOneLine(const std::string& text) {
  // The first newline must also be the last character. "a\n" passes, while an empty text, "a" and
  // "a\nb\n" fail.
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// A socket listening on 127.0.0.1 on a port the system picks (given in `port`); throws when none
// can be made.
int listenOnLoopback(std::uint16_t& port) {
  // Close-on-exec keeps the tool, which is started while this socket is open, from inheriting the
  // listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is 0, so bind lets the system choose one and getsockname reads it back
  // afterwards. From listen on, the system takes in connections by itself, so a client may connect
  // before anyone has called accept.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A one-shot server on 127.0.0.1 that answers whatever comes with fixed bytes.
class CannedServer {
 public:
  // The port is known before the thread starts, so port() is valid as soon as the constructor
  // returns. The thread uses this object's members, and the destructor therefore waits for it.
  explicit CannedServer(std::string answer) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char chunk[4096];
      ssize_t got;
      // Reads up to the blank line that ends the request head before answering. Closing a socket
      // with unread input can reset the connection and lose the answer on its way to the client.
      while (head.find("\r\n\r\n") == std::string::npos && (got = ::recv(client, chunk, sizeof chunk, 0)) > 0) {
        head.append(chunk, static_cast<std::size_t>(got));
      }
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes an accept that no client ever reached; without it the join
    // could wait forever. The descriptor is closed only afterwards, when the thread can no longer
    // use it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A one-shot server on 127.0.0.1 that answers with `head` and then up to `bodyBytes` bytes of
// junk, for as long as the client takes them.
class FloodServer {
 public:
  FloodServer(std::string head, std::int64_t bodyBytes) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this, head = std::move(head), bodyBytes] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      ::recv(client, request, sizeof request, 0);
      ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string junk(1 << 20, 'j');
      // send may take fewer bytes than offered, so `left` falls by what was actually taken. The
      // last piece is cut to what remains.
      for (std::int64_t left = bodyBytes; left > 0;) {
        const ssize_t sent =
            ::send(client, junk.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, junk.size())), MSG_NOSIGNAL);
        // Once the client has gone, MSG_NOSIGNAL turns the failure into an error result instead of
        // a signal that would end the test program.
        if (sent <= 0) break;
        left -= sent;
        // Counts what the system accepted for sending. That includes bytes in socket buffers which
        // the tool never read, so the sum can exceed what the tool consumed.
        sent_ += sent;
      }
      ::close(client);
    });
  }
  ~FloodServer() {
    join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the answer to end (the client gone or the body sent); the body bytes it sent.
  std::int64_t join() {
    ::shutdown(fd_, SHUT_RDWR);
    // The check lets a test call join for the count and the destructor call it again. The shutdown
    // affects the listening socket only, so an answer in progress still runs to its end.
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> sent_{0};
  std::thread thread_;
};

class ReceiveTool : public ::testing::Test {
 protected:
  // Only places the export file in the folder. A test that needs the real server starts it itself
  // and so chooses which chats are served.
  ReceiveTool() { folder.addChat("chat-9", kFile, kChatText, std::string("Chat")); }

  ServedFolder folder;
};

TEST_F(ReceiveTool, writesTheExportFileByteForByteToTheOutputFile) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const auto output = folder.root() / "received.txt";
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "127.0.0.1", "-o", output});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // With an output file nothing may go to standard output, and success is silent on standard error
  // as well.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(files::readAll(output) == kChatText);
}

TEST_F(ReceiveTool, writesToStandardOutputWithoutAnOutputFile) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // Here the option comes before the link, elsewhere after it: the order is free.
  const ToolRun run = runTool({"--host", "127.0.0.1", linkFor(running.port, grant->ticket, grant->key)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == kChatText);
}

TEST_F(ReceiveTool, linkHostIsUsedWithoutHostOption) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // Built by hand because linkFor writes a host that can't be reached, which would hide whether
  // the link's own host is used.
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
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  // The IPv6 address is given to --host without brackets.
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "::1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == kChatText);
}

TEST_F(ReceiveTool, malformedLinksFailWithOneLine) {
  const std::string key = base64::encodeUrlSafe(std::vector<std::uint8_t>(32, 9));
  // The links differ from a good one in one respect where possible, and the 32-byte key rules out
  // the key as the cause in the others. Port 65536 is one above the highest port, and a ticket may
  // not contain a slash.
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
    // --host is given even for the link that lacks a host, so the option doesn't make up for a
    // host missing from the link. Status 2 rather than 1 shows that the link is refused before a
    // connection is tried.
    const ToolRun run = runTool({link, "--host", "127.0.0.1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(isOneLine(run.err)) << run.err;
    EXPECT_TRUE(run.err.starts_with("vantori-receive: malformed transfer link")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ReceiveTool, wrongArgumentsGiveTheMessageAndAOneLineHintWithStatus2) {
  const std::string hint = "usage: vantori-receive [--host HOST] [-o FILE] LINK|-  (--help for more)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // "x" is no valid link, yet the message is about the option: the arguments are checked as a
  // whole before the link is parsed. An empty value, as in "--host=", counts as missing.
  const Case cases[] = {
      {{}, "no link given"},
      {{"--host"}, "--host needs a value"},
      {{"x", "-o"}, "-o needs a value"},
      {{"x", "--output"}, "--output needs a value"},
      {{"x", "--host="}, "--host needs a value"},
      {{"--bogus", "x"}, "unknown option --bogus"},
      {{"x", "--bogus=1"}, "unknown option --bogus=1"},
      {{"-x"}, "unknown option -x"},
      {{"a", "b"}, "only one link may be given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "vantori-receive: " + c.message + "\n" + hint);
    EXPECT_EQ(run.out, "");
  }
  // An empty first line is reported as no link at all, with the usage hint, rather than as a
  // malformed one.
  const ToolRun empty = runTool({"-"}, "\n");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "vantori-receive: no link on standard input\n" + hint);
}

TEST_F(ReceiveTool, helpAndVersionGoToStandardOutputWithStatus0) {
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: vantori-receive [--host HOST] [-o FILE] LINK|-\n")) << help.out;
  EXPECT_NE(help.out.find("read the link from standard input"), std::string::npos);
  EXPECT_NE(help.out.find("--host=HOST"), std::string::npos);
  EXPECT_NE(help.out.find("2 wrong arguments or a malformed link"), std::string::npos);
  // Help wins over the unusable link "x" given before it, and both spellings print the same text.
  EXPECT_EQ(runTool({"x", "-h"}).out, help.out);

  const ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  // regex_match has to cover the whole output, so anything besides the name, three numbers and one
  // newline fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vantori-receive [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST_F(ReceiveTool, optionsTakeTheirValueAfterAnEqualsSignToo) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const auto output = folder.root() / "received.txt";
  const ToolRun run =
      runTool({"--host=127.0.0.1", "--output=" + output.string(), linkFor(running.port, grant->ticket, grant->key)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(files::readAll(output) == kChatText);
}

TEST_F(ReceiveTool, dashReadsTheLinkFromStandardInput) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  const auto output = folder.root() / "received.txt";
  // The link is surrounded by blanks, a carriage return and a second line. Only the first line
  // counts, and white space around it is removed.
  const ToolRun run = runTool({"-", "--host", "127.0.0.1", "-o", output.string()},
                              "  " + linkFor(running.port, grant->ticket, grant->key) + "\r\nignored second line\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(files::readAll(output) == kChatText);

  const ToolRun malformed = runTool({"-"}, "vantori://mac-import?host=x\n");
  EXPECT_EQ(malformed.status, 2);
  EXPECT_TRUE(malformed.err.starts_with("vantori-receive: malformed transfer link")) << malformed.err;
}

TEST_F(ReceiveTool, refusedConnectionFailsWithOneLine) {
  const std::uint16_t port = testing::unusedPort();
  // Ticket and key are well formed, so the tool gets as far as connecting. This is therefore
  // status 1, not 2.
  const ToolRun run = runTool({linkFor(port, "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneLine(run.err));
  EXPECT_EQ(run.err, "vantori-receive: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

TEST_F(ReceiveTool, serverRefusalsFailWithTheirStatus) {
  folder.addChat("chat-10", "ten.txt", "ten");
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());

  // A ticket of acceptable form that this server never issued: the tool accepts the link, and the
  // refusal comes from the server as 410.
  const ToolRun unknown = runTool({linkFor(running.port, std::string(43, 'Q'), grant->key), "--host", "127.0.0.1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(isOneLine(unknown.err));
  EXPECT_NE(unknown.err.find("HTTP 410 Transfer Expired"), std::string::npos) << unknown.err;

  // Withdraws chat-9 after its ticket was issued. The ticket is still known, so the answer is 404
  // for the file and not 410 as above.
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
  // The tool passes on both the number and the reason text of the status line it received.
  EXPECT_NE(run.err.find("HTTP 500 Transfer Failed"), std::string::npos) << run.err;
}

TEST_F(ReceiveTool, bodyThatDoesNotOpenWithTheLinkKeyFails) {
  RunningServer running(folder, {"chat-9"});
  const auto grant = running.issueTransfer(kFile);
  ASSERT_TRUE(grant.has_value());
  std::vector<std::uint8_t> wrongKey = grant->key;
  // Flipping one bit keeps the key's length valid. The link is accepted, and the failure appears
  // only when the received body is opened.
  wrongKey[0] ^= 1;
  const auto output = folder.root() / "received.txt";
  const ToolRun run = runTool({linkFor(running.port, grant->ticket, wrongKey), "--host", "127.0.0.1", "-o", output});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vantori-receive: the transfer does not open with the link's key\n");
  EXPECT_FALSE(std::filesystem::exists(output));
  // Nor is any of its unauthenticated plaintext left behind.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.root())) left.push_back(entry.path().filename());
  // Directory entries come in no fixed order, so they are sorted before the comparison. Comparing
  // the full listing also finds a temporary file under some other name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"output", "support"}));
}

TEST_F(ReceiveTool, failedTransferLeavesAnExistingOutputFileAsItWas) {
  const auto output = folder.root() / "received.txt";
  ASSERT_FALSE(files::writeNew(output, "earlier"));
  // The body has exactly the announced 40 bytes, so the response is complete and fails only
  // because it doesn't open with the key. The earlier file must survive that, which means the
  // output can't be emptied before the transfer has been verified.
  const CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'));
  const ToolRun run = runTool(
      {linkFor(canned.port(), "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1", "-o", output.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(files::readAll(output), "earlier");
}

TEST_F(ReceiveTool, oversizedBodiesAreRefusedWithBoundedMemory) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::string head;
    std::int64_t bodyBytes;
    std::string error;
    std::int64_t mostTaken;  // body bytes the tool may take before it stops
  };
  // The limit of 67,108,892 bytes is 64 MiB, or 67,108,864, plus 28. An announced length above it
  // can be refused from the head alone. With no length given, the tool has to read past 64 MiB
  // before it knows, so that case allows 128 MiB to be taken.
  const Case cases[] = {
      {"announces 100 bytes, sends 1 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 1024 * kMiB,
       "is longer than it announced", 64 * kMiB},
      {"announces 1 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 1024 * kMiB,
       "is larger than a transfer can be (1073741824 bytes announced)", 64 * kMiB},
      {"announces nothing, sends 256 MiB", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 256 * kMiB,
       "is larger than a transfer can be (over 67108892 bytes)", 128 * kMiB},
  };
  // The baseline: the same tool receiving a small transfer whole, in this run.
  std::int64_t baseline = 0;
  {
    RunningServer running(folder, {"chat-9"});
    const auto grant = running.issueTransfer(kFile);
    ASSERT_TRUE(grant.has_value());
    const ToolRun run = runTool({linkFor(running.port, grant->ticket, grant->key), "--host", "127.0.0.1", "-o",
                                 (folder.root() / "small.txt").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Peak memory depends on the machine and its libraries, so the cases are measured against this
    // run instead of a fixed figure.
    baseline = run.maxResidentBytes;
    std::filesystem::remove(folder.root() / "small.txt");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = folder.root() / "received.txt";
    std::int64_t taken = 0;
    ToolRun run;
    {
      FloodServer flood(c.head, c.bodyBytes);
      run = runTool({linkFor(flood.port(), "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1", "-o",
                     output.string()});
      // Must come after the tool has run, because join shuts the listener and a later connection
      // would be refused. It returns once sending has stopped, so the count is final.
      taken = flood.join();
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(isOneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    // The margin of 16 MiB is well below the 64 MiB limit, so a tool that collected the body in
    // memory up to that limit would fail here.
    EXPECT_LT(run.maxResidentBytes, baseline + 16 * kMiB) << "baseline " << baseline;
    std::printf("%s: tool peak %.1f MiB (receiving a small transfer: %.1f MiB), %.1f MiB taken\n", c.name.c_str(),
                static_cast<double>(run.maxResidentBytes) / kMiB, static_cast<double>(baseline) / kMiB,
                static_cast<double>(taken) / kMiB);
    EXPECT_LT(taken, c.mostTaken);
  }
}

TEST_F(ReceiveTool, truncatedResponseFails) {
  // Announces 100 bytes, sends 5 and closes. The early end must count as an error, not as a short
  // but finished body.
  const CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  const ToolRun run = runTool({linkFor(canned.port(), "ticket", std::vector<std::uint8_t>(32, 1)), "--host", "127.0.0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(isOneLine(run.err));
  EXPECT_NE(run.err.find("incomplete or malformed response"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vantori
