#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "export/export_store.h"
#include "export/exporter.h"
#include "platform/clock.h"
#include "server/sync_server.h"
#include "storage/pairing_store.h"
#include "storage/paths.h"
#include "tests/support/fixture_home.h"

namespace vantori::testing {

// A clock that stands still at `at`.
class StillClock final : public Clock {
 public:
  explicit StillClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

// What the program's root hands a server as its servable items: the exporter's manifest as the
// export store of `support` records it.
inline ServableItems exportedItems(std::filesystem::path support) {
  return [store = ExportStore(std::move(support))](const std::filesystem::path& folder,
                                                   const std::set<std::string>& guids) {
    return Exporter::manifest(store, folder, guids);
  };
}

// A server made as the program makes it, for the test's support folder ($VANTORI_SYNC_HOME): its
// pairing record (a new one when none loads) and its exported items.
inline std::unique_ptr<SyncServer> localServer(SyncServer::Options options = SyncServer::Options()) {
  const std::filesystem::path support = testing::supportFolder();
  return std::make_unique<SyncServer>(PairingStore(support).loadOrReset(), exportedItems(support),
                                      std::move(options));
}

// issueTransfer for the export file `fileName` of the chats `guids` in `folder`, resolved as the
// controller resolves it; nothing when no such item is exported.
inline std::optional<TransferGrant> issueTransferFor(SyncServer& server, const std::filesystem::path& folder,
                                                     const std::set<std::string>& guids,
                                                     const std::string& fileName) {
  for (const ManifestItem& item : Exporter::manifest(ExportStore(testing::supportFolder()), folder, guids)) {
    if (item.file == fileName) return server.issueTransfer(item);
  }
  return std::nullopt;
}

}  // namespace vantori::testing
