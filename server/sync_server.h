#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/transfer_ticket.h"

namespace vantori {

// The local HTTP/1.1 server through which a phone fetches exported chats: the paired phone's
// manifest and file chunks, and one-chat transfers. One request per connection, then close.
// Listener, connections and requests run on one thread of its own, "VantoriSync.ser".
class SyncServer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Settings that tests change; the defaults are the program's.
  struct Options {
    // A connection whose head has not completed by then is closed without a response.
    std::chrono::milliseconds headTimeout{10'000};
    // Open connections beyond this many are closed at once without a response.
    std::size_t maxConnections = 256;
    // The same for the open connections of one peer address, so that one host cannot crowd out
    // the others.
    std::size_t maxConnectionsPerPeer = 16;
    // A connection whose peer accepts no byte of the response for this long is closed.
    std::chrono::milliseconds stallTimeout{30'000};
    // Pause before accepting again after an accept error such as too many open files.
    std::chrono::milliseconds acceptRetryDelay{100};
    // Source of the current time for ticket expiry and phone-sync reports; system clock when empty.
    Clock clock;
  };

  // Loads the pairing record (a new one replaces a missing or undecodable file) and starts the
  // server thread; does not listen yet.
  SyncServer();
  explicit SyncServer(Options options);
  // Stops the server thread, closing the listener and every connection.
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Listens on `preferredPort` (0: any free port; a port that cannot be taken falls back to any),
  // replacing a running listener; returns at once, onReady reports the port. Any thread.
  void start(std::uint16_t preferredPort);

  // Replaces the served chats and output folder together; later requests see both. Any thread.
  void update(std::set<std::string> guids, std::filesystem::path folder);

  // A new ticket and 32-byte key for the export file `fileName` of the one served chat, valid for
  // 600 seconds; nothing when not exactly one chat is served, the file is not in its manifest or
  // is over 67,108,864 bytes, or the random source fails. Any thread; blocks on the manifest.
  std::optional<TransferGrant> issueTransfer(const std::string& fileName);

  // Called on the server thread with the port each time a listener is ready. Set before start.
  std::function<void(std::uint16_t port)> onReady;
  // Called on the server thread with the current time after a manifest was sealed. Set before start.
  std::function<void(std::chrono::system_clock::time_point)> onPhoneSync;
  // Called on the server thread once a transfer's sealed body has been written whole to the phone.
  // Set before start.
  std::function<void()> onTransferSent;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantori
