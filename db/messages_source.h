#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "db/messages_db.h"

namespace vantori {

// Why the Messages history cannot be read: where (the path given, or the file of a backup that
// failed) and the cause, in words the user can act on.
struct SourceError : std::exception {
  SourceError(std::filesystem::path where, std::string why);
  const char* what() const noexcept override { return message.c_str(); }

  std::filesystem::path path;
  std::string cause;
  std::string message;  // path + ": " + cause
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
  // to `busyTimeout`. Throws SourceError: missing, permission denied, not a regular file, not a
  // Messages database, a Messages database without a table the history needs (named), still
  // locked by another program, an encrypted backup, a backup without a Messages database, several
  // backups in one folder.
  static MessagesSource resolve(const std::filesystem::path& path, const std::filesystem::path& cacheFolder,
                                std::chrono::milliseconds busyTimeout = MessagesDB::kBusyTimeout);

  // The path as given.
  const std::filesystem::path& path() const { return path_; }
  // The database file to open: the path itself, or a backup's private copy.
  const std::filesystem::path& database() const { return database_; }
  // A backup's address book (its private copy), when the source is a backup that has one.
  const std::optional<std::filesystem::path>& addressBook() const { return addressBook_; }
  bool isBackup() const { return database_ != path_; }

 private:
  MessagesSource(std::filesystem::path path, std::filesystem::path database, std::optional<std::filesystem::path> book)
      : path_(std::move(path)), database_(std::move(database)), addressBook_(std::move(book)) {}

  std::filesystem::path path_;
  std::filesystem::path database_;
  std::optional<std::filesystem::path> addressBook_;
};

}  // namespace vantori
