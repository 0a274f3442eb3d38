#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/transfer_client.h"
#include "sample/temp_dir.h"
#include "server/sync_server.h"
#include "tests/server/local_server.h"

namespace vantori::testing {

// A served folder for one test process: a support folder ($VANTORI_SYNC_HOME, set here) holding a
// pairing record with a known token and key and the export state, and an output folder with the
// export files. Not thread-safe (it changes the environment).
class ServedFolder {
 public:
  ServedFolder();
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  const std::filesystem::path& support() const { return support_; }
  const std::filesystem::path& output() const { return output_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::string& token() const { return token_; }
  const std::vector<std::uint8_t>& key() const { return key_; }

  // Replaces pairing.json with this token and key (key in standard base64).
  void writePairing(const std::string& token, const std::vector<std::uint8_t>& key);

  // Writes the export file `fileName` with `contents` and records the chat in state.json.
  void addChat(const std::string& guid, const std::string& fileName, const std::string& contents,
               const std::optional<std::string>& title = std::nullopt, std::int64_t messages = 1,
               const std::string& epoch = "EPOCH-1");
  // Records a chat whose export file is a sparse file of `size` bytes.
  void addSparseChat(const std::string& guid, const std::string& fileName, std::int64_t size);
  // Sets the modification time of an export file (seconds since 1970).
  void setModified(const std::string& fileName, std::int64_t unixSeconds);

 private:
  void record(const std::string& guid, const std::string& fileName, const std::optional<std::string>& title,
              std::int64_t messages, const std::string& epoch);
  void saveState();

  TempDir dir_;
  std::filesystem::path support_;
  std::filesystem::path output_;
  std::string token_;
  std::vector<std::uint8_t> key_;
  nlohmann::json state_ = {{"chats", nlohmann::json::object()}};
};

// Ports reported through onReady, in order.
class PortReports {
 public:
  void add(std::uint16_t port);
  // The next report not yet taken; nothing when none arrives within `timeout`.
  std::optional<std::uint16_t> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint16_t> ports_;
  std::size_t taken_ = 0;
};

// A SyncServer started on any port, serving `guids` from the output folder.
struct RunningServer {
  // `configure` runs before the start, for callbacks.
  explicit RunningServer(const ServedFolder& folder, std::set<std::string> guids = {},
                         SyncServer::Options options = {}, const std::function<void(SyncServer&)>& configure = {});

  std::shared_ptr<PortReports> reports = std::make_shared<PortReports>();
  std::unique_ptr<SyncServer> server;
  std::set<std::string> guids;
  std::filesystem::path output;
  std::uint16_t port = 0;

  // issueTransfer for the served export file `fileName`, resolved as the controller does.
  std::optional<TransferGrant> issueTransfer(const std::string& fileName) {
    return issueTransferFor(*server, output, guids, fileName);
  }
};

// A loopback source address for a client, such as "127.0.0.2": another host to the server.
struct From {
  std::string address;
};

// A blocking TCP client on 127.0.0.1 (or ::1).
class TestSocket {
 public:
  explicit TestSocket(std::uint16_t port, bool ipv6 = false);
  // Connects to 127.0.0.1 from another loopback address, such as "127.0.0.2": a second host.
  TestSocket(std::uint16_t port, const From& from);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void shutdownSending();
  void close();

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection within the time
  };
  // Everything until the server closes the connection or `timeout` passes.
  Received readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// The request "GET <target> HTTP/1.1" with the given extra header lines and the empty line.
std::string requestFor(const std::string& target, const std::vector<std::string>& headerLines = {});

// The authorization header line for `token`.
std::string bearer(const std::string& token);

// Sends `request` on a new connection and parses what comes back; nothing when no whole response came.
std::optional<HttpReply> fetch(std::uint16_t port, const std::string& request);

// True when this machine can bind the IPv6 loopback address ::1.
bool hasIpv6Loopback();

// A port on which nothing listens right now.
std::uint16_t unusedPort();

// `count` bytes of deterministic pseudo-random data.
std::string randomText(std::size_t count, std::uint32_t seed = 1);

// The bytes as a string.
std::string asText(const std::vector<std::uint8_t>& bytes);

}  // namespace vantori::testing
