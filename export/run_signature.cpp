/*
 * Describes a run's inputs and outputs by file stamps, so that comparing two signatures can tell
 * whether a run is needed. Contents are not read, except those of the state file, which gives the
 * export file names. runSignature gathers the stamps, and ranFrom joins a signature taken before a
 * run with one taken after it.
 */
#include "export/run_signature.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "export/export_state.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "platform/files.h"

namespace vantori {

namespace fs = std::filesystem;

namespace {

FileStamp stampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::int64_t>(info.st_size);
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return stamp;
}

bool isVCardName(const std::string& name) {
  if (name.size() <= 4) return false;
  std::string extension = name.substr(name.size() - 4);
  for (char& c : extension) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return extension == ".vcf";
}

// The files the address book reads: *.vcf (any case) at any depth, links followed, each folder once.
void addressBookFiles(const fs::path& folder, std::map<std::string, FileStamp>& files,
                      std::set<std::pair<std::uint64_t, std::uint64_t>>& visited) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // Device and inode identify a folder under any path, so a link back to a parent ends here
  // instead of recursing forever.
  if (!visited.insert({info.st_dev, info.st_ino}).second) return;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    struct stat entry{};
    if (::stat(path.c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      addressBookFiles(path, files, visited);
    } else if (S_ISREG(entry.st_mode) && isVCardName(path.filename().string())) {
      files.emplace(path.string(), stampFrom(entry));
    }
  }
}

void addressBookFiles(const fs::path& folder, std::map<std::string, FileStamp>& files) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
  addressBookFiles(folder, files, visited);
}

}  // namespace

FileStamp stampOf(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {};
  return stampFrom(info);
}

RunSignature runSignature(const fs::path& database, const fs::path& contacts, const std::set<std::string>& selected,
                          const fs::path& folder, const fs::path& stateFile, const RunSignature* previous) {
  RunSignature signature;
  signature.database = database.string();
  signature.databaseFile = stampOf(database);
  // SQLite in WAL mode puts new commits here first, so the database file alone can look unchanged
  // after new messages.
  signature.walFile = stampOf(database.string() + "-wal");

  addressBookFiles(contacts, signature.addressBook);

  signature.selected = selected;
  signature.folder = folder.string();
  // Stamped before it is read below: if the file is replaced in between, the old stamp stays and
  // the next check sees a difference.
  signature.stateFile = stampOf(stateFile);
  // Missing files have equal stamps, hence the test for existence. The selection must match too,
  // as the names cover selected chats only.
  if (previous != nullptr && signature.stateFile.exists && previous->stateFile == signature.stateFile &&
      previous->selected == selected) {
    // The same state file as before names the same files; decoding it grows with the chats it holds.
    signature.exportNames = previous->exportNames;
  } else {
    std::optional<ExportState> state;
    // Read as the store reads it: never through a link, never blocking on a special file, bounded.
    struct stat info{};
    std::error_code ignored;
    if (const auto bytes = files::readRegular(stateFile, info, ignored, ExportStore::kMaxStateBytes)) {
      state = decodeState(*bytes);
    }
    for (const std::string& guid : selected) {
      if (!state) break;
      const auto entry = state->chats.find(guid);
      // A name such as ../x would lead out of the folder, so that chat gets no entry.
      if (entry == state->chats.end() || !Exporter::isPlainFileName(entry->second.fileName)) continue;
      signature.exportNames.emplace(guid, entry->second.fileName);
    }
  }
  // Stamped anew even when the names were reused. A named file that is gone keeps an entry with
  // exists false, so deleting an export changes the signature.
  for (const auto& [guid, name] : signature.exportNames) signature.exportFiles.emplace(guid, stampOf(folder / name));
  return signature;
}

RunSignature ranFrom(const RunSignature& before, const RunSignature& after) {
  // If the database grows from 100 to 120 bytes during the run, the 100 is kept, and the next
  // signature differs.
  RunSignature ran = before;
  ran.stateFile = after.stateFile;
  ran.exportNames = after.exportNames;
  ran.exportFiles = after.exportFiles;
  return ran;
}

}  // namespace vantori
