/*
 * Builds the surroundings for server tests: a temporary folder with pairing record, state and
 * export files, a server running on a free port, and plain TCP clients to talk to it. A test fills
 * a ServedFolder first, then starts a RunningServer on it, which waits until the server reports
 * its port through PortReports. Requests then go through fetch or, for finer control over sending
 * and closing, through a TestSocket. Setup of files and servers throws on failure, while a client
 * that cannot connect just stays unconnected.
 */
#include "tests/server/server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/base64.h"

namespace vantori::testing {
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact. The one check at the end also catches a file that could not
// be opened, because the stream stays in its failed state.
void writeFile(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The paths are derived from dir_, which has to stay declared before them so that it is
// constructed first.
ServedFolder::ServedFolder() : support_(dir_.path() / "support"), output_(dir_.path() / "output") {
  fs::create_directories(support_);
  fs::create_directories(output_);
  ::setenv("VANTORI_SYNC_HOME", support_.c_str(), 1);
  std::vector<std::uint8_t> key(32);
  // A fixed key, 0xA0 up to 0xBF, with 32 different bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  writePairing("TestToken_0123456789-x", key);
  // Writes a state without chats, so state.json exists before the first chat is added.
  saveState();
}

// The variable is removed, not set back to an earlier value. This runs before the members, and
// with them the temporary folder, are destroyed.
ServedFolder::~ServedFolder() { ::unsetenv("VANTORI_SYNC_HOME"); }

void ServedFolder::writePairing(const std::string& token, const std::vector<std::uint8_t>& key) {
  token_ = token;
  key_ = key;
  const nlohmann::json record = {{"token", token}, {"key", base64::encode(key)}};
  writeFile(support_ / "pairing.json", record.dump());
  // Replaces the file's permissions, leaving read and write for the owner and nothing for anyone
  // else.
  fs::permissions(support_ / "pairing.json", fs::perms::owner_read | fs::perms::owner_write);
}

// The file is written before the state that names it. Using a guid again replaces its entry, but
// the earlier export file stays in the output folder.
void ServedFolder::addChat(const std::string& guid, const std::string& fileName, const std::string& contents,
                           const std::optional<std::string>& title, std::int64_t messages, const std::string& epoch) {
  writeFile(output_ / fileName, contents);
  record(guid, fileName, title, messages, epoch);
}

void ServedFolder::addSparseChat(const std::string& guid, const std::string& fileName, std::int64_t size) {
  writeFile(output_ / fileName, "");
  // Growing the empty file makes it read as zeros without writing them, so a file larger than a
  // chunk costs little time or space.
  fs::resize_file(output_ / fileName, static_cast<std::uintmax_t>(size));
  record(guid, fileName, std::nullopt, 1, "EPOCH-1");
}

void ServedFolder::setModified(const std::string& fileName, std::int64_t unixSeconds) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same second.
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  if (::utimensat(AT_FDCWD, (output_ / fileName).c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + fileName);
  }
}

void ServedFolder::record(const std::string& guid, const std::string& fileName, const std::optional<std::string>& title,
                          std::int64_t messages, const std::string& epoch) {
  nlohmann::json entry = {{"lastRowID", 10}, {"fileName", fileName}, {"messages", messages},
                          {"epoch", epoch},  {"formatVersion", 4}};
  // Without a title the key is left out, not stored as null.
  if (title) entry["title"] = *title;
  state_["chats"][guid] = std::move(entry);
  saveState();
}

void ServedFolder::saveState() { writeFile(support_ / "state.json", state_.dump()); }

void PortReports::add(std::uint16_t port) {
  std::lock_guard guard(mutex_);
  ports_.push_back(port);
  changed_.notify_all();
}

// The condition is tested before waiting, so a report that came earlier is returned at once, and
// waking without a new report does not end the wait. Taken ports stay in the list; only taken_
// moves on.
std::optional<std::uint16_t> PortReports::next(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!changed_.wait_for(guard, timeout, [this] { return ports_.size() > taken_; })) return std::nullopt;
  return ports_[taken_++];
}

// In the body, guids means the parameter, so moving it into update leaves the member's copy intact
// for issueTransfer.
RunningServer::RunningServer(const ServedFolder& folder, std::set<std::string> guids, SyncServer::Options options,
                             const std::function<void(SyncServer&)>& configure)
    : server(localServer(std::move(options))), guids(guids), output(folder.output()) {
  // Set before the start so that the first report cannot be missed. The callback holds its own
  // reference to the reports, which keeps them alive as long as the callback exists.
  server->onReady = [reports = reports](std::uint16_t ready) { reports->add(ready); };
  if (configure) configure(*server);
  server->update(std::move(guids), folder.output());
  // Port 0 lets the system choose; the real number is known only from the report awaited next.
  server->start(0);
  const std::optional<std::uint16_t> ready = reports->next();
  if (!ready) throw std::runtime_error("the server did not report a port");
  port = *ready;
}

TestSocket::TestSocket(std::uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int result;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // A failed connection closes the socket, so connected() tells the caller and nothing is thrown.
  if (result != 0) close();
}

// Binding before connecting fixes the address the server sees as the peer. The source port stays
// 0, so the system picks one. The first step that fails skips the rest and leaves the socket
// closed.
TestSocket::TestSocket(std::uint16_t port, const From& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from.address.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
  }
}

TestSocket::~TestSocket() { close(); }

void TestSocket::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // May accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the server into an error return instead of a signal that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Ends only the sending side: the server sees the end of the input, while its reply can still be
// read.
void TestSocket::shutdownSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call do nothing, so the destructor may follow an explicit close.
  fd_ = -1;
}

TestSocket::Received TestSocket::readAll(std::chrono::milliseconds timeout) {
  Received received;
  // One deadline covers the whole read, so a server that sends a little at a time cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return received;
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received;
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative value a reset; both count as closed. Running out of
    // time returns earlier, with closed still false and the bytes read so far.
    if (got <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return received;
}

// Header lines are given without their line ends. The last "\r\n" forms the empty line that ends
// the head.
std::string requestFor(const std::string& target, const std::vector<std::string>& headerLines) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : headerLines) request += line + "\r\n";
  return request + "\r\n";
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

std::optional<HttpReply> fetch(std::uint16_t port, const std::string& request) {
  TestSocket socket(port);
  if (!socket.connected()) return std::nullopt;
  socket.send(request);
  const TestSocket::Received received = socket.readAll();
  // The reply is taken as whole only once the server closes the connection. If it stays open past
  // the default time, the result is nothing even when bytes arrived.
  if (!received.closed) return std::nullopt;
  return parseHttpReply(received.bytes);
}

// The port stays 0, so the result depends on the address alone and not on a port already in use.
bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  // Binding to port 0 makes the system pick a free port; getsockname then writes it back into
  // address, in network byte order.
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin6_port);
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform. They
// can include zeros and invalid UTF-8.
std::string randomText(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string text(count, '\0');
  for (char& c : text) c = static_cast<char>(generator() & 0xFF);
  return text;
}

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vantori::testing
