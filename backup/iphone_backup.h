#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_keybag.h"

namespace vantori {

// Why an iPhone backup cannot be read: the folder or file concerned, the cause in words the user
// can act on, and the kind a caller branches on (what a password, or a whole backup, would mend).
struct BackupError : std::exception {
  enum class Kind {
    other,
    needsPassword,          // encrypted, and no copy of it to read until its password is given
    wrongPassword,          // the password does not open the key bag
    noManifestDatabase,     // an encrypted backup without Manifest.db
    manifestUndecryptable,  // its Manifest.db does not decrypt with its ManifestKey
    sizeMismatch,           // a stored file that does not decrypt to its recorded size
    missingClassKey,        // a file's key is wrapped with a class key the key bag does not carry
  };

  BackupError(std::filesystem::path where, std::string why, Kind what = Kind::other)
      : path(std::move(where)), cause(std::move(why)), kind(what) {}
  const char* what() const noexcept override { return cause.c_str(); }

  std::filesystem::path path;
  std::string cause;
  Kind kind;
};

// The private copies, in the cache, of what the program reads from a backup: the Messages
// database (its "-wal" beside it when the backup has one) and the address book when there is one;
// for an encrypted backup, their decrypted bytes.
struct BackupCopy {
  std::filesystem::path messages;
  std::optional<std::filesystem::path> addressBook;
  bool encrypted = false;
  // The backup changed since this copy was made, and decrypting the new one waits for its
  // password: the copy is the backup as it was.
  bool newerBackupNeedsPassword = false;
  // With newerBackupNeedsPassword: the new backup's key bag differs from the copy's (the password
  // may have changed), so keys derived for the old one do not open it.
  bool keyBagChanged = false;

  bool operator==(const BackupCopy&) const = default;
};

// An iPhone backup as idevicebackup2 or Finder leaves it: a device folder holding Manifest.db (the
// index of stored files), Manifest.plist, Info.plist and Status.plist, each stored file at
// <first two characters of its fileID>/<fileID>. Nothing here ever writes into a backup.
namespace backup {

inline constexpr std::string_view kEncryptedText =
    "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and "
    "choose it again.";

inline constexpr std::string_view kWrongPasswordText = "That password does not open this backup.";

// True when `folder` itself or one of its child folders is a device folder: one holding Manifest.db,
// or a Manifest.plist that says IsEncrypted (an encrypted backup is one before its Manifest.db is
// there). Blocking; any thread.
bool looksLikeBackup(const std::filesystem::path& folder);

// The device folder of `folder`: itself when it is one, else its one child folder that is. Throws
// BackupError when there is none, or several (the error lists them). Blocking.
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
// BackupError (no Messages database; unreadable files; a cache folder of another user) before
// writing anything. An encrypted backup is read as the overload with no keys reads it.
// Blocking; concurrent calls of several processes each end with a complete copy.
BackupCopy copy(const std::filesystem::path& folder, const std::filesystem::path& cacheFolder,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// copy, where an encrypted backup's copy holds the decrypted files (0600, with the key bag's
// SHA-256 beside them in "keybag"). Whether an encrypted backup is unchanged is told without its
// keys, by the size and modification time of Manifest.plist, Manifest.db and the stored files of
// the databases (their fileIDs are the SHA-1 of their names), so a copy of exactly these is used
// as it is; otherwise `keys` (when given and derived from the backup's key bag) decrypt Manifest.db
// and the files into a new copy, which appears only when whole; without them the newest older
// copy of this backup is used (newerBackupNeedsPassword), and with none the error is needsPassword.
// Unencrypted backups ignore `keys`. Throws BackupError: the kinds above (noManifestDatabase even
// with keys or an older copy), and those of the unencrypted copy; nothing of a failed decryption
// is left in the cache. Blocking: decrypting reads the files once; any thread.
BackupCopy copy(const std::filesystem::path& folder, const std::filesystem::path& cacheFolder,
                const backup::BackupKeys* keys,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What reading a backup needs now: nothing more (unencrypted; or encrypted with a copy of exactly
// this backup, or usable `keys`); the password for a newer backup than the copy at hand; or the
// password before anything can be read.
enum class PasswordNeed { none, newerBackup, required };

// The PasswordNeed of `folder` with the copies in `cacheFolder` and `keys` (may be null), found as
// copy would find it but writing nothing. none also when no password can help (an encrypted backup
// without Manifest.db: copy says why). Throws BackupError when the backup cannot be read.
// Blocking (a few file lookups); any thread.
PasswordNeed passwordNeed(const std::filesystem::path& folder, const std::filesystem::path& cacheFolder,
                          const backup::BackupKeys* keys = nullptr);

// The keys of the encrypted backup `folder` (its device folder, as deviceFolder finds it) for
// `password`. Throws BackupError: wrongPassword (naming Manifest.plist), an unencrypted or unreadable
// backup, a damaged key bag. Blocking: seconds with a phone's counts, so never on the main thread.
backup::BackupKeys deriveKeys(const std::filesystem::path& folder, std::string_view password);

}  // namespace backup
}  // namespace vantori
