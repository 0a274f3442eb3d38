#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantori {

// Why an iPhone backup cannot be read: the folder or file concerned and the cause, in words the
// user can act on.
struct BackupError : std::exception {
  BackupError(std::filesystem::path where, std::string why) : path(std::move(where)), cause(std::move(why)) {}
  const char* what() const noexcept override { return cause.c_str(); }

  std::filesystem::path path;
  std::string cause;
};

// The private copies, in the cache, of what the program reads from a backup: the Messages
// database (its "-wal" beside it when the backup has one) and the address book when there is one.
struct BackupCopy {
  std::filesystem::path messages;
  std::optional<std::filesystem::path> addressBook;

  bool operator==(const BackupCopy&) const = default;
};

// An iPhone backup as idevicebackup2 or Finder leaves it: a device folder holding Manifest.db (the
// index of stored files), Manifest.plist, Info.plist and Status.plist, each stored file at
// <first two characters of its fileID>/<fileID>. Nothing here ever writes into a backup.
namespace backup {

inline constexpr std::string_view kEncryptedText =
    "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and "
    "choose it again.";

// True when `folder` holds Manifest.db itself or in one of its child folders: the folder is meant as
// a backup. Blocking; any thread.
bool looksLikeBackup(const std::filesystem::path& folder);

// The device folder of `folder`: itself when it holds Manifest.db, else its one child folder that
// does. Throws BackupError when there is none, or several (the error lists them). Blocking.
std::filesystem::path deviceFolder(const std::filesystem::path& folder);

// True when the device folder's Manifest.plist says IsEncrypted; throws BackupError when it cannot
// be read. A missing Manifest.plist says nothing, so false. Blocking.
bool isEncrypted(const std::filesystem::path& device);

// The stored file of `domain` and `relativePath` by the device folder's Manifest.db (a file row,
// flags 1), or none when the index has no such row; the file itself may be missing. Manifest.db is
// opened immutable, so nothing (no -shm, no -wal) appears beside it. Throws BackupError when the
// index cannot be read. Blocking.
std::optional<std::filesystem::path> storedFile(const std::filesystem::path& device, std::string_view domain,
                                                std::string_view relativePath);

// Copies the backup's Messages database (and its WAL) and address book (and its WAL) into a
// private folder under `cacheFolder` (created 0700 when missing), unless a copy of exactly these
// files (by size and modification time) is there already; older copies of the same backup are
// removed. Throws BackupError (encrypted; no Messages database; unreadable files) before writing
// anything. Blocking; concurrent calls of several processes each end with a complete copy.
BackupCopy copy(const std::filesystem::path& folder, const std::filesystem::path& cacheFolder);

}  // namespace backup
}  // namespace vantori
