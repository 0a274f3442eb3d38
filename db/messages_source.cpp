/*
 * Turns a path into a Messages database that has been opened and checked, or into a SourceError
 * whose text names a path and a cause. A plain file is checked where it lies, while a folder is
 * either redirected to the chat.db inside it or copied as a backup, in which case the copy is
 * checked. Errors of the database reader and the backup code are translated here, so resolve's
 * callers meet them as one type. For an encrypted backup, passwordNeed tells whether to ask,
 * unlock turns the password into keys, and resolve takes those keys.
 */
#include "db/messages_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "backup/iphone_backup.h"
#include "db/messages_db.h"
#include "platform/file_descriptor.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

std::string causeOf(int error) {
  switch (error) {
    case ENOENT: return "No such file or folder.";
    case EACCES:
    case EPERM: return "Permission denied.";
    case ENOTDIR: return "A part of this path is not a folder.";
    // Other errors get the system's own wording plus a full stop, so that they read like the
    // sentences above.
    default: {
      std::string text = std::generic_category().message(error) + ".";
      return text;
    }
  }
}

// "chat", "chat and handle", "chat, handle and message".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  // The last name is the one where i + 1 equals the size: of three names, i = 1 is preceded by a
  // comma and i = 2 by "and".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The reader's probe decides: a file SQLite cannot open or without the message table is no
// Messages database; one that lacks another table the history needs says which.
void checkDatabase(const fs::path& shown, const fs::path& database, std::chrono::milliseconds busyTimeout) {
  // Optional, because MessagesDB can be neither copied nor moved: it is built inside the try block
  // and still lives for the table check after it.
  std::optional<MessagesDB> probe;
  try {
    probe.emplace(database.string(), busyTimeout);
  } catch (const DBBusyError&) {
    throw SourceError(shown, "The database stayed locked by another program.");
  } catch (const DBError&) {
    throw SourceError(shown, "This is not a Messages database.");
  }
  // A database that opened can still be locked or fail when its tables are read, so the same two
  // translations apply again.
  std::vector<std::string> missing;
  try {
    missing = probe->missingTables();
  } catch (const DBBusyError&) {
    throw SourceError(shown, "The database stayed locked by another program.");
  } catch (const DBError&) {
    throw SourceError(shown, "This is not a Messages database.");
  }
  if (missing.size() == 1) throw SourceError(shown, "This Messages database has no " + missing[0] + " table.");
  if (!missing.empty()) throw SourceError(shown, "This Messages database has no " + listed(missing) + " tables.");
}

// Keeps the path that the backup error carries, which may be a file inside the backup rather than
// the path the user gave.
SourceError fromBackup(const BackupError& error) {
  using Kind = SourceError::Kind;
  const Kind kind = [&] {
    switch (error.kind) {
      case BackupError::Kind::other: return Kind::other;
      case BackupError::Kind::needsPassword: return Kind::needsPassword;
      case BackupError::Kind::wrongPassword: return Kind::wrongPassword;
      case BackupError::Kind::noManifestDatabase: return Kind::noManifestDatabase;
      case BackupError::Kind::manifestUndecryptable: return Kind::manifestUndecryptable;
      case BackupError::Kind::sizeMismatch: return Kind::sizeMismatch;
      case BackupError::Kind::missingClassKey: return Kind::missingClassKey;
    }
    return Kind::other;
  }();
  return SourceError(error.path, error.cause, kind);
}

}  // namespace

// The message is built from the members, since both parameters have been moved from by then. This
// needs path and cause to stay declared before message, as members are initialized in declaration
// order.
SourceError::SourceError(fs::path where, std::string why, Kind what)
    : path(std::move(where)), cause(std::move(why)), message(path.string() + ": " + cause), kind(what) {}

fs::path MessagesSource::defaultPath(const fs::path& home) { return home / "Library" / "Messages" / "chat.db"; }

fs::path MessagesSource::cacheFolder(const fs::path& cacheHome) { return cacheHome / "VantoriSync"; }

MessagesSource MessagesSource::resolve(const fs::path& path, const fs::path& cacheFolder,
                                       std::chrono::milliseconds busyTimeout) {
  return resolve(path, cacheFolder, nullptr, busyTimeout);
}

MessagesSource MessagesSource::resolve(const fs::path& path, const fs::path& cacheFolder,
                                       const backup::BackupKeys* keys, std::chrono::milliseconds busyTimeout) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw SourceError(path, causeOf(errno));
  // The backup test comes before the chat.db lookup, so a backup folder that also holds a chat.db
  // is still treated as a backup. After the redirect path() and database() are both the chat.db,
  // so isBackup() is false.
  if (S_ISDIR(info.st_mode) && !backup::looksLikeBackup(path) && ::stat((path / "chat.db").c_str(), &info) == 0) {
    // The Mac's Messages folder copied whole: its chat.db is meant.
    return resolve(path / "chat.db", cacheFolder, keys, busyTimeout);
  }
  // Any other folder is left to backup::copy to accept or refuse, even one that does not look like
  // a backup.
  if (S_ISDIR(info.st_mode)) {
    BackupCopy copy;
    try {
      copy = backup::copy(path, cacheFolder, keys);
    } catch (const BackupError& error) {
      throw fromBackup(error);
    }
    // Opens the copy but reports failures under the path the user gave.
    checkDatabase(path, copy.messages, busyTimeout);
    MessagesSource source(path, copy.messages, copy.addressBook);
    source.encrypted_ = copy.encrypted;
    source.newerBackupNeedsPassword_ = copy.newerBackupNeedsPassword;
    source.keyBagChanged_ = copy.keyBagChanged;
    return source;
  }
  {
    // What the path names now, found without a read: opening a FIFO or a device to read it may
    // block for good. (An O_PATH descriptor also drops none of this process's SQLite locks on the
    // file when closed; a readable one would.)
    const FileDescriptor file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!file) throw SourceError(path, causeOf(errno));
    // Replaces the result of the first stat, as the path may name something else by now.
    if (::fstat(file.get(), &info) != 0) throw SourceError(path, causeOf(errno));
    if (!S_ISREG(info.st_mode)) throw SourceError(path, "Not a regular file.");
    // Tells a refused file from one that SQLite then cannot read.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) throw SourceError(path, causeOf(errno));
  }
  checkDatabase(path, path, busyTimeout);
  // Equal paths are what makes isBackup() false.
  return MessagesSource(path, path, std::nullopt);
}

}  // namespace vantori

namespace vantori {

backup::PasswordNeed MessagesSource::passwordNeed(const fs::path& path, const fs::path& cacheFolder,
                                                  const backup::BackupKeys* keys) {
  struct stat info {};
  // A failed stat ends the test before info is read. A folder holding just a chat.db also needs no
  // password.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !backup::looksLikeBackup(path)) {
    return backup::PasswordNeed::none;
  }
  try {
    return backup::passwordNeed(path, cacheFolder, keys);
  } catch (const BackupError&) {
    return backup::PasswordNeed::none;
  }
}

backup::BackupKeys MessagesSource::unlock(const fs::path& path, std::string_view password) {
  try {
    return backup::deriveKeys(path, password);
  } catch (const BackupError& error) {
    // The kind survives the translation, so a caller can tell a wrong password from other
    // failures.
    throw fromBackup(error);
  }
}

}  // namespace vantori
