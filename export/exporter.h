#pragma once

#include <cstdint>
#include <filesystem>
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
class MessagesDB;
}

namespace vantori::Exporter {

// The longest file name, in bytes, that Linux (and the Mac) file systems hold.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// One export run: appends every chat's new messages to its JSON-lines file in `folder` and saves
// the export state. Never throws; failures come back as texts in `errors`. Blocking; any thread
// (one run at a time).
SyncResult sync(const std::vector<ChatInfo>& chats, const ContactNames& names, const std::filesystem::path& folder);

// sync on a reader the caller opened (the run's one reader); the same contract otherwise.
SyncResult sync(const MessagesDB& db, const std::vector<ChatInfo>& chats, const ContactNames& names,
                const std::filesystem::path& folder);

// The exported files of the chats in `guids` that exist in `folder`, sorted by title (case
// ignored, accents kept, in the process locale). Never throws; any thread.
std::vector<ManifestItem> manifest(const std::filesystem::path& folder, const std::set<std::string>& guids);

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
