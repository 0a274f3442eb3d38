/*
 * Takes one chat through the whole transfer path for web tests: rows go into a temporary Messages
 * database, an export run turns them into a file, and a local server offers that file. The
 * constructor runs these steps in order and throws when a check fails, so a finished object has a
 * listening server and a known port. Later calls build on that state: issue() obtains a grant,
 * link() joins it with the port, and records() parses the bytes read at construction.
 */
#include "tests/web/web_fixture.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "client/transfer_link.h"
#include "db/messages_db.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "storage/pairing.h"

namespace vantori::testing {
namespace fs = std::filesystem;

ServedChat::ServedChat(const ChatFields& chat, const ChatWriter& writer, const ContactNames& names)
    : support_(dir_.path() / "support"), output_(dir_.path() / "output") {
  fs::create_directories(support_);
  const fs::path database = dir_.path() / "Messages" / "chat.db";
  {
    // The inner scope destroys the bulk and then the builder, in reverse order of declaration,
    // before the database is opened for reading below.
    MessagesDbBuilder db(database);
    const std::int64_t chatID = db.addChat(chat);
    MessagesDbBuilder::Bulk bulk(db);
    writer(db, chatID);
  }
  std::vector<ChatInfo> chats = MessagesDB(database.string()).chats();
  if (chats.size() != 1) throw std::runtime_error("the test history must hold exactly one chat with messages");
  guid_ = chats.front().guid;
  const ExportStore store(support_);
  const SyncResult result = Exporter::sync(store, database, chats, names, output_);
  if (!result.errors.empty()) throw std::runtime_error("export failed: " + result.errors.front());
  const std::vector<ManifestItem> items = Exporter::manifest(store, output_, {guid_});
  if (items.size() != 1) throw std::runtime_error("the export is not in the manifest");
  std::ifstream in(output_ / items.front().file, std::ios::binary);
  fileBytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  SyncServer::Options options;
  options.clock = clock_;
  server_ = std::make_unique<SyncServer>(
      Pairing::make(),
      [store](const fs::path& folder, const std::set<std::string>& guids) { return Exporter::manifest(store, folder, guids); },
      options);
  // Shared with the callback, which the server may call again from its thread.
  struct Ready {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint16_t port = 0;
  };
  const auto ready = std::make_shared<Ready>();
  server_->onReady = [ready](std::uint16_t port) {
    std::lock_guard guard(ready->mutex);
    ready->port = port;
    ready->changed.notify_all();
  };
  // The chat and folder are set before the start, so they are in place when the server begins
  // listening.
  server_->update({guid_}, output_);
  server_->start(0);
  std::unique_lock lock(ready->mutex);
  // The predicate tests the port itself, so a callback that ran before this wait is not missed and
  // a spurious wakeup does not end it.
  if (!ready->changed.wait_for(lock, std::chrono::seconds(10), [&] { return ready->port != 0; })) {
    throw std::runtime_error("the server did not start listening");
  }
  port_ = ready->port;
}

// The server goes first, while the temporary folder and the other members still exist.
ServedChat::~ServedChat() { server_.reset(); }

std::vector<nlohmann::json> ServedChat::records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(fileBytes_);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

TransferGrant ServedChat::issue() {
  // The manifest is built anew on each call, and the first item the server grants ends the search.
  for (const ManifestItem& item : Exporter::manifest(ExportStore(support_), output_, {guid_})) {
    if (std::optional<TransferGrant> grant = server_->issueTransfer(item)) return *grant;
  }
  throw std::runtime_error("no ticket for the chat");
}

std::string ServedChat::link(const TransferGrant& grant) const {
  return browserLink("lan.test", port_, grant.ticket, grant.key);
}

std::string ServedChat::origin() const { return "http://lan.test:" + std::to_string(port_); }

}  // namespace vantori::testing
