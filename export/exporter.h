#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/chat_title.h"
#include "contacts/contact_names.h"
#include "db/chat_info.h"
#include "export/manifest_item.h"
#include "export/sync_result.h"

namespace vantori {
class ExportStore;
class MessagesDB;
}

namespace vantori::Exporter {

// The longest file name, in bytes, that Linux (and the Mac) file systems hold.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// How a run meets another one that holds the export lock, and the points it passes.
struct SyncOptions {
  // Wait for the other run (the default), or skip this one (`SyncResult::skipped`).
  bool skipWhenBusy = false;
  // Called once when the run has waited a second for another run.
  std::function<void()> onWaiting;
  // Called at each stage of a run, in this order, for observers (fault tests stop a run there).
  enum class Stage { JournalSaved, FilesWritten, StateSaved };
  std::function<void(Stage)> onStage;
  // Called after each chat: chats done, chats in the run, records written so far.
  std::function<void(std::size_t, std::size_t, std::int64_t)> onProgress;
  // The program's default export folder: the one folder a run makes private (created 0700, and
  // narrowed when found wider and this user's) when it exports there. None: no folder is.
  std::optional<std::filesystem::path> defaultFolder;
};

// Resolves what a killed run left (its journal), unless another run holds the lock (it does that
// itself). Never throws; the failure, if any, as a text. Blocking; any thread.
std::optional<std::string> recover(const ExportStore& store);

// One export run over the Messages database file `database`: appends every chat's new messages to
// its JSON-lines file in `folder` and saves the export state in `store`. Runs one at a time (the
// store's lock) and first resolves what a killed run left. Never throws; failures come back as
// texts in `errors`. Blocking; any thread.
SyncResult sync(const ExportStore& store, const std::filesystem::path& database, const std::vector<ChatInfo>& chats,
                const ContactNames& names, const std::filesystem::path& folder, const SyncOptions& options = {});

// sync on a reader the caller opened (the run's one reader); the same contract otherwise.
SyncResult sync(const ExportStore& store, const MessagesDB& db, const std::vector<ChatInfo>& chats,
                const ContactNames& names, const std::filesystem::path& folder, const SyncOptions& options = {});

// The exported files of the chats in `guids` that exist in `folder`, as `store`'s state records
// them, sorted by title (case ignored, accents kept, in the process locale). Never throws; any
// thread.
std::vector<ManifestItem> manifest(const ExportStore& store, const std::filesystem::path& folder,
                                   const std::set<std::string>& guids);

// `title` fit for a file name: the nine characters \ / : * ? " < > | and control or format
// characters each become "_", space separators and tabs are trimmed from both ends, and at most
// 100 user-perceived characters are kept. Pure.
std::string safeFileName(std::string_view title);

// A chat's export file name: safeFileName(title) + " (" + chatID + ") Vantori Wrapped.jsonl.txt",
// the title part cut further at character boundaries when the name would exceed 255 bytes. Pure.
std::string exportFileName(std::string_view title, std::int64_t chatID);

// True when `name` names an entry directly inside a folder: not empty, ".", "..", nor holding "/"
// or NUL. Pure.
bool isPlainFileName(std::string_view name);

}  // namespace vantori::Exporter
