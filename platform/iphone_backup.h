#pragma once

#include <chrono>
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
// be read (a link, FIFO or device there is not a regular file; a few MiB at most). A missing
// Manifest.plist says nothing, so false. Blocking.
bool isEncrypted(const std::filesystem::path& device);

// The stored file of `domain` and `relativePath` by the device folder's Manifest.db (a file row,
// flags 1), or none when the index has no such row; the file itself may be missing. Manifest.db is
// opened immutable, so nothing (no -shm, no -wal) appears beside it, and only when it is a regular
// file (never a link). Throws BackupError when the index cannot be read. Blocking.
std::optional<std::filesystem::path> storedFile(const std::filesystem::path& device, std::string_view domain,
                                                std::string_view relativePath);

// How long a copy no process has asked for is kept: one of a backup that is no longer read, and
// one that a newer copy of the same backup replaced (kept a while for a process still opening it).
inline constexpr std::chrono::hours kUnusedCopyAge{24 * 30};
inline constexpr std::chrono::minutes kReplacedCopyAge{10};

// Copies the backup's Messages database (and its WAL) and address book (and its WAL) into a
// private folder under `cacheFolder`, unless a copy of exactly these files (by size and
// modification time) is there already; each copy is marked as used at `now`. The stored files are
// read only when they are regular files, never through a link. The cache folder and its
// "backups" folder must be this user's (created 0700, narrowed when wider). Each call also clears
// away what no process holds: copies that were killed part-way, copies replaced by a newer one of
// the same backup longer than kReplacedCopyAge ago, and copies unused for kUnusedCopyAge. Throws
// BackupError (encrypted; no Messages database; unreadable files; a cache folder of another user)
// before writing anything. Blocking; concurrent calls of several processes each end with a
// complete copy.
BackupCopy copy(const std::filesystem::path& folder, const std::filesystem::path& cacheFolder,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace backup
}  // namespace vantori
