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

#include "export/manifest_item.h"
#include "platform/clock.h"
#include "server/route.h"
#include "server/transfer_ticket.h"
#include "storage/pairing.h"

namespace vantori {

// The local HTTP/1.1 server through which a phone fetches exported chats: the paired phone's
// manifest and file chunks, and one-chat transfers. One request per connection, then close.
// Listener, connections and requests run on one thread of its own, "VantoriSync.ser".
class SyncServer {
 public:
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
    // Source of the current time for ticket expiry and phone-sync reports; the system's when empty.
    std::shared_ptr<const Clock> clock;
  };

  // Serves as `pairing` the items `items` gives, and starts the server thread; does not listen yet.
  SyncServer(Pairing pairing, ServableItems items);
  SyncServer(Pairing pairing, ServableItems items, Options options);
  // Stops the server thread, closing the listener and every connection.
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Listens on `preferredPort` (0: any free port; a port that cannot be taken falls back to any),
  // replacing a running listener; returns at once, onReady reports the port. Any thread.
  void start(std::uint16_t preferredPort);

  // Replaces the served chats and output folder together; later requests see both. Any thread.
  void update(std::set<std::string> guids, std::filesystem::path folder);

  // A new ticket and 32-byte key for `item`, the one served chat's servable item as the caller
  // resolved it, valid for 600 seconds; nothing when not exactly one chat is served, the item is
  // over kMaxTransferSize bytes, or the random source fails. Any thread; reads no file.
  std::optional<TransferGrant> issueTransfer(const ManifestItem& item);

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
