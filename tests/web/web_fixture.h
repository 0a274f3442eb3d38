#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contacts/contact_names.h"
#include "platform/clock.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "server/sync_server.h"
#include "server/transfer_ticket.h"

namespace vantori::testing {

// A wall clock that a test moves forward.
class MovableClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now() + offset_.load(); }
  void advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }

 private:
  std::atomic<std::chrono::seconds> offset_{std::chrono::seconds(0)};
};

// Writes a chat's rows into a Messages database: `chat` is the chat's row id.
using ChatWriter = std::function<void(MessagesDbBuilder& db, std::int64_t chat)>;

// One chat exported for real and offered by a running server, as the program offers a transfer:
// a Messages database written by `writer`, one export run of its chat into an output folder, and
// a SyncServer on a free port serving that chat from there, its clock movable.
class ServedChat {
 public:
  ServedChat(const ChatFields& chat, const ChatWriter& writer, const ContactNames& names = {});
  ~ServedChat();
  ServedChat(const ServedChat&) = delete;
  ServedChat& operator=(const ServedChat&) = delete;

  // The export file's bytes, as the exporter wrote them.
  const std::string& fileBytes() const { return fileBytes_; }
  // Its records, one JSON object a line, in file order.
  std::vector<nlohmann::json> records() const;

  // A new ticket and key for the chat, as the transfer card asks for them.
  TransferGrant issue();
  // The browser link of `grant` under the LAN-style name lan.test.
  std::string link(const TransferGrant& grant) const;
  // The server's origin under that name, "http://lan.test:PORT".
  std::string origin() const;

  std::uint16_t port() const { return port_; }
  MovableClock& clock() { return *clock_; }

 private:
  TempDir dir_;
  std::shared_ptr<MovableClock> clock_ = std::make_shared<MovableClock>();
  std::string guid_;
  std::filesystem::path support_;
  std::filesystem::path output_;
  std::string fileBytes_;
  std::unique_ptr<SyncServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace vantori::testing
