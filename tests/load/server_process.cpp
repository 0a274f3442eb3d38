/*
 * Runs a sync server in a forked child, and drives it from the parent over two pipes, one for
 * commands and one for replies. The child first sends its port, then answers one command at a
 * time, so both ends must agree on the order and size of every message. Closing the command pipe
 * is the signal to quit. Two helpers read a process's memory figures and descriptor count from
 * /proc, and two move exact byte counts through the pipes.
 */
#include "tests/load/server_process.h"

#include "tests/server/local_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantori::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child's side: serves until the command pipe closes. Commands: "t" returns freed memory to
// the system (malloc_trim) and answers "k"; "i", a length byte and a file name issue a transfer,
// answered with 1 and the ticket and key (43 and 32 bytes), or 0.
int serve(const fs::path& output, std::set<std::string> guids, SyncServer::Options options, int commands,
          int replies) {
  // One arena: malloc_trim then also returns the free top of the heap that the server thread
  // allocates from (a thread's own arena keeps up to twice the largest freed block, 8 MiB here),
  // so that the figure is the server's memory rather than the allocator's cache.
  mallopt(M_ARENA_MAX, 1);
  // Copied before guids is moved into the server below, because issuing a transfer still needs the
  // set.
  const std::set<std::string> served = guids;
  const std::unique_ptr<SyncServer> running = testing::localServer(std::move(options));
  SyncServer& server = *running;
  // Set before start, so the port is the first thing on the reply pipe, where the constructor
  // waits for it.
  server.onReady = [replies](std::uint16_t port) { writeAll(replies, &port, sizeof port); };
  server.update(std::move(guids), output);
  server.start(0);
  char command = 0;
  while (readAll(commands, &command, 1)) {
    if (command == 't') {
      // The answer follows the trim, so a caller that gets it can measure memory straight away.
      malloc_trim(0);
      writeAll(replies, "k", 1);
    } else if (command == 'i') {
      unsigned char length = 0;
      std::string name;
      if (!readAll(commands, &length, 1)) break;
      name.resize(length);
      if (!readAll(commands, name.data(), length)) break;
      const std::optional<TransferGrant> grant = testing::issueTransferFor(server, output, served, name);
      // The parent reads exactly 43 and 32 bytes after a 1, so a grant of any other size is
      // answered with 0.
      const char issued = grant && grant->ticket.size() == 43 && grant->key.size() == 32 ? 1 : 0;
      writeAll(replies, &issued, 1);
      if (issued != 0) {
        writeAll(replies, grant->ticket.data(), 43);
        writeAll(replies, grant->key.data(), 32);
      }
    }
  }
  return 0;
}

}  // namespace

std::int64_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon stops a field from matching a longer name. The kernel gives these values in kB:
    // "VmRSS:    2048 kB" parses as 2048 and returns 2097152.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // Errors end the loop instead of throwing, so a process that cannot be read counts as 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size, std::chrono::milliseconds timeout) {
  auto* bytes = static_cast<char*>(data);
  // One deadline covers the whole read, so data trickling in does not extend the timeout.
  const auto deadline = Clock::now() + timeout;
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{fd, POLLIN, 0};
    // poll takes an int and waits forever on a negative value, hence the clamp at both ends. Past
    // the deadline it becomes 0, which still picks up bytes already waiting.
    const int ready = ::poll(
        &waiting, 1, static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), INT32_MAX))));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

ServerProcess::ServerProcess(const ServedFolder& folder, std::set<std::string> guids, SyncServer::Options options) {
  int commands[2];
  int replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the pipes");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork the server process");
  // The child must drop its copy of the command pipe's write end, or it would never see end of
  // input. _exit skips the exit handlers and stdio buffers inherited from the parent.
  if (pid_ == 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    ::_exit(serve(folder.output(), std::move(guids), std::move(options), commands[0], replies[1]));
  }
  ::close(commands[0]);
  ::close(replies[1]);
  commands_ = commands[1];
  replies_ = replies[0];
  std::uint16_t port = 0;
  // A child that dies early closes its reply end, so this fails at once rather than after 10
  // seconds. The destructor does not run when a constructor throws, hence the explicit stop.
  if (!readAll(replies_, &port, sizeof port, 10s)) {
    stop();
    throw std::runtime_error("the server process reported no port");
  }
  port_ = port;
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::trim() {
  char reply = 0;
  return writeAll(commands_, "t", 1) && readAll(replies_, &reply, 1, 10s) && reply == 'k';
}

std::optional<TransferGrant> ServerProcess::issueTransfer(const std::string& fileName) {
  // The length travels as one byte; 256 would wrap to 0.
  if (fileName.size() > 255) return std::nullopt;
  const unsigned char length = static_cast<unsigned char>(fileName.size());
  char issued = 0;
  if (!writeAll(commands_, "i", 1) || !writeAll(commands_, &length, 1) ||
      !writeAll(commands_, fileName.data(), fileName.size()) || !readAll(replies_, &issued, 1, 10s) || issued != 1) {
    return std::nullopt;
  }
  TransferGrant grant;
  grant.ticket.resize(43);
  grant.key.resize(32);
  if (!readAll(replies_, grant.ticket.data(), 43, 10s) || !readAll(replies_, grant.key.data(), 32, 10s)) {
    return std::nullopt;
  }
  return grant;
}

void ServerProcess::stop() {
  ::close(commands_);
  int status = 0;
  // Polls for up to 200 × 50 ms, about 10 seconds, before killing. waitpid also reaps the child,
  // so no zombie is left.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::close(replies_);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  ::close(replies_);
}

}  // namespace vantori::testing
