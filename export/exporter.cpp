#include "export/exporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "db/db_error.h"
#include "db/messages_db.h"
#include "export/export_record.h"
#include "export/export_state.h"
#include "export/iso_date.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace vantori::Exporter {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTitleCharacters = 100;
constexpr std::string_view kFileNameTail = ") Vantori Wrapped.jsonl.txt";

ChatState freshEntry(const ChatInfo& chat, const std::string& title) {
  ChatState entry;
  entry.lastRowID = 0;
  entry.fileName = exportFileName(title, chat.id);
  entry.title = title;
  entry.messages = 0;
  entry.epoch = crypto::uuidV4();
  entry.formatVersion = kFormatVersion;
  return entry;
}

bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Runs the chat steps for one chat; returns the error text, if any.
std::optional<std::string> exportChat(const MessagesDB& db, const ChatInfo& chat, const ContactNames& names,
                                      const fs::path& folder, ExportState& state, SyncResult& result) {
  const std::string title = Exporter::title(chat, names);
  const auto failure = [&title](std::string_view description) { return title + ": " + std::string(description); };

  ChatState entry;
  const auto found = state.chats.find(chat.guid);
  // An entry naming a path outside the folder is not trusted; it is replaced like an old one.
  if (found == state.chats.end() || found->second.formatVersion != kFormatVersion ||
      !isPlainFileName(found->second.fileName)) {
    entry = freshEntry(chat, title);
  } else {
    entry = found->second;
  }
  const fs::path path = folder / entry.fileName;

  if (!fileExists(path) || !entry.title || !text::canonicallyEqual(*entry.title, title)) {
    std::error_code ignored;
    fs::remove(path, ignored);
    entry.lastRowID = 0;
    entry.messages = 0;
    entry.epoch = crypto::uuidV4();
  }
  entry.title = title;

  std::vector<MessageRow> rows;
  try {
    rows = db.messages(chat.id, entry.lastRowID);
  } catch (const DBError& error) {
    return failure(error.message);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  if (rows.empty()) {
    state.chats.insert_or_assign(chat.guid, std::move(entry));
    return std::nullopt;
  }

  std::int64_t maxRow = entry.lastRowID;
  std::string data;
  try {
    ChatRecords records(chat.guid, title, chat.identifier, names);
    // Records run to a few hundred bytes; reserving up front keeps a large chat to one growth or two.
    data.reserve(rows.size() * 384);
    for (const auto& row : rows) {
      maxRow = std::max(maxRow, row.rowID);
      records.append(data, row);
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }

  // Replaced whole rather than grown in place: a run killed part-way must not leave a torn line,
  // nor a partly written new file that the next run would take for a complete one.
  const std::error_code written = files::appendAtomic(path, data);
  if (written) return failure(written.message());

  const auto count = static_cast<std::int64_t>(rows.size());
  entry.lastRowID = maxRow;
  entry.messages = entry.messages.value_or(0) + count;
  result.added += count;
  result.chatsTouched += 1;
  state.chats.insert_or_assign(chat.guid, std::move(entry));
  return std::nullopt;
}

}  // namespace

std::string safeFileName(std::string_view title) {
  const std::string replaced = text::replaceControlFormatAnd(title, U"\\/:*?\"<>|");
  const std::string trimmed = text::trimSpaces(replaced);
  const auto characters = text::graphemes(trimmed);
  if (characters.size() <= kMaxTitleCharacters) return trimmed;
  const auto& last = characters[kMaxTitleCharacters - 1];
  const auto end = static_cast<std::size_t>(last.data() - trimmed.data()) + last.size();
  return trimmed.substr(0, end);
}

std::string exportFileName(std::string_view title, std::int64_t chatID) {
  std::string safe = safeFileName(title);
  const std::string tail = " (" + std::to_string(chatID) + std::string(kFileNameTail);
  if (safe.size() + tail.size() > kMaxFileNameBytes) {
    // Emoji and accented scripts take several bytes per character, so 100 of them can pass the
    // limit; drop whole characters from the end until the name fits.
    const auto characters = text::graphemes(safe);
    std::size_t keep = characters.size();
    std::size_t bytes = safe.size();
    while (keep > 0 && bytes + tail.size() > kMaxFileNameBytes) {
      --keep;
      bytes = static_cast<std::size_t>(characters[keep].data() - safe.data());
    }
    safe.resize(bytes);
  }
  return safe + tail;
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SyncResult sync(const std::vector<ChatInfo>& chats, const ContactNames& names, const fs::path& folder) {
  std::optional<MessagesDB> db;
  try {
    db.emplace(MessagesDB::path());
  } catch (const DBError& error) {
    SyncResult result;
    result.errors.push_back(error.message);
    return result;
  } catch (const std::exception& error) {
    SyncResult result;
    result.errors.push_back(error.what());
    return result;
  }
  return sync(*db, chats, names, folder);
}

SyncResult sync(const MessagesDB& db, const std::vector<ChatInfo>& chats, const ContactNames& names,
                const fs::path& folder) {
  SyncResult result;
  try {
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
      result.errors.push_back("Can't create output folder: " + created.message());
      return result;
    }

    ExportState state = loadState();
    for (const auto& chat : chats) {
      if (auto error = exportChat(db, chat, names, folder, state, result)) result.errors.push_back(std::move(*error));
    }
    saveState(state);
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; the run still reports instead of throwing.
    result.errors.push_back(error.what());
  }
  return result;
}

std::vector<ManifestItem> manifest(const fs::path& folder, const std::set<std::string>& guids) {
  std::vector<ManifestItem> items;
  if (guids.empty()) return items;
  try {
    const ExportState state = loadState();
    for (const auto& [guid, entry] : state.chats) {
      if (!guids.contains(guid) || !isPlainFileName(entry.fileName)) continue;
      struct stat info{};
      const fs::path path = folder / entry.fileName;
      // Only regular files can be served; a folder of that name is not an export file.
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      ManifestItem item;
      item.id = guid;
      item.title = entry.title.value_or(entry.fileName);
      item.file = entry.fileName;
      item.size = static_cast<std::int64_t>(info.st_size);
      item.messages = entry.messages.value_or(0);
      item.epoch = entry.epoch.value_or("0");
      item.updated = isodate::wholeSeconds(static_cast<std::int64_t>(info.st_mtim.tv_sec));
      items.push_back(std::move(item));
    }
    const text::Collator collator;
    std::stable_sort(items.begin(), items.end(), [&collator](const ManifestItem& a, const ManifestItem& b) {
      return collator.compare(a.title, b.title) < 0;
    });
  } catch (const std::exception&) {
    return {};
  }
  return items;
}

}  // namespace vantori::Exporter
