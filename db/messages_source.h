#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/backup_keybag.h"
#include "backup/iphone_backup.h"
#include "db/messages_db.h"

namespace vantori {

// Why the Messages history cannot be read: where (the path given, or the file of a backup that
// failed), the cause in words the user can act on, and the kind a caller branches on (most are
// other; the rest are what a password, or a whole encrypted backup, would mend).
struct SourceError : std::exception {
  enum class Kind {
    other,
    needsPassword,          // an encrypted backup with no copy to read: its password is wanted
    wrongPassword,          // the password given does not open the backup
    noManifestDatabase,     // an encrypted backup without Manifest.db
    manifestUndecryptable,  // an encrypted backup whose Manifest.db does not decrypt
    sizeMismatch,           // a stored file that does not decrypt to its recorded size
    missingClassKey,        // a stored file whose key the backup's key bag does not carry
  };

  SourceError(std::filesystem::path where, std::string why, Kind what = Kind::other);
  const char* what() const noexcept override { return message.c_str(); }

  std::filesystem::path path;
  std::string cause;
  std::string message;  // path + ": " + cause
  Kind kind;
};

// Where the Messages history comes from: a Messages database file (a chat.db copied from a Mac, or
// an iPhone's sms.db) or an iPhone backup folder, resolved to the database file that MessagesDB
// opens. A value; resolving is blocking and may run on any thread.
class MessagesSource {
 public:
  // home + "/Library/Messages/chat.db", where a copy of the Mac's Messages folder goes.
  static std::filesystem::path defaultPath(const std::filesystem::path& home);

  // The program's cache folder for private copies: cacheHome + "/VantoriSync".
  static std::filesystem::path cacheFolder(const std::filesystem::path& cacheHome);

  // Checks that `path` is a readable Messages database, or copies the backup folder it names into
  // `cacheFolder` and checks the copy (the backup itself is never written); nothing is opened in a
  // way that can block on a FIFO or device, and a database another program holds is waited for up
  // to `busyTimeout`. An encrypted backup is read from its decrypted copy when that is of the
  // backup as it is, else from the newest older one (newerBackupNeedsPassword). Throws SourceError:
  // missing, permission denied, not a regular file, not a Messages database, a Messages database
  // without a table the history needs (named), still locked by another program, an encrypted
  // backup with no copy (needsPassword), a backup without a Messages database, several backups in
  // one folder.
  static MessagesSource resolve(const std::filesystem::path& path, const std::filesystem::path& cacheFolder,
                                std::chrono::milliseconds busyTimeout = MessagesDB::kBusyTimeout);

  // resolve, where an encrypted backup that changed since its copy is decrypted into a new copy with
  // `keys` (from unlock; null when none are at hand; keys of another key bag count as none). Throws
  // SourceError as resolve, and with the kinds of a backup that does not decrypt
  // (noManifestDatabase, manifestUndecryptable, sizeMismatch, missingClassKey), leaving no copy of
  // it. Blocking: a decryption reads the files once; no key derivation; any thread.
  static MessagesSource resolve(const std::filesystem::path& path, const std::filesystem::path& cacheFolder,
                                const backup::BackupKeys* keys,
                                std::chrono::milliseconds busyTimeout = MessagesDB::kBusyTimeout);

  // What reading `path` needs now (see backup::PasswordNeed): none for a database file, an
  // unencrypted backup, an encrypted one with a copy of it as it is or usable `keys` (may be null),
  // and whenever the source cannot be read (resolve says why). Writes nothing. Blocking (a few file
  // lookups, no decryption); any thread.
  static backup::PasswordNeed passwordNeed(const std::filesystem::path& path, const std::filesystem::path& cacheFolder,
                                           const backup::BackupKeys* keys = nullptr);

  // The keys of the encrypted backup at `path` (the backup folder or its device folder) for
  // `password`, for resolve. Throws SourceError: wrongPassword (naming the backup's Manifest.plist),
  // a backup that is not encrypted or cannot be read. Blocking: seconds with a phone's counts, so
  // never on the main thread; any other.
  static backup::BackupKeys unlock(const std::filesystem::path& path, std::string_view password);

  // The path as given.
  const std::filesystem::path& path() const { return path_; }
  // The database file to open: the path itself, or a backup's private copy.
  const std::filesystem::path& database() const { return database_; }
  // A backup's address book (its private copy), when the source is a backup that has one.
  const std::optional<std::filesystem::path>& addressBook() const { return addressBook_; }
  bool isBackup() const { return database_ != path_; }
  // True for an encrypted backup (read from its decrypted copy).
  bool isEncrypted() const { return encrypted_; }
  // True when the encrypted backup changed since the copy in use and its password was not at hand:
  // the history is the backup's as it was, and the new one waits for the password (the caller says
  // so once).
  bool newerBackupNeedsPassword() const { return newerBackupNeedsPassword_; }
  // With newerBackupNeedsPassword: the new backup's key bag is another, so keys or a remembered
  // password of the old one may no longer open it.
  bool keyBagChanged() const { return keyBagChanged_; }

 private:
  MessagesSource(std::filesystem::path path, std::filesystem::path database, std::optional<std::filesystem::path> book)
      : path_(std::move(path)), database_(std::move(database)), addressBook_(std::move(book)) {}

  std::filesystem::path path_;
  std::filesystem::path database_;
  std::optional<std::filesystem::path> addressBook_;
  bool encrypted_ = false;
  bool newerBackupNeedsPassword_ = false;
  bool keyBagChanged_ = false;
};

}  // namespace vantori
