#include "db/messages_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "db/messages_db.h"
#include "platform/file_descriptor.h"
#include "platform/iphone_backup.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

std::string causeOf(int error) {
  switch (error) {
    case ENOENT: return "No such file or folder.";
    case EACCES:
    case EPERM: return "Permission denied.";
    case ENOTDIR: return "A part of this path is not a folder.";
    default: {
      std::string text = std::generic_category().message(error) + ".";
      return text;
    }
  }
}

// The reader's probe decides: a file SQLite cannot open or without the message table is no
// Messages database.
void checkDatabase(const fs::path& shown, const fs::path& database) {
  try {
    const MessagesDB probe(database.string());
  } catch (const DBError&) {
    throw SourceError(shown, "This is not a Messages database.");
  }
}

}  // namespace

SourceError::SourceError(fs::path where, std::string why)
    : path(std::move(where)), cause(std::move(why)), message(path.string() + ": " + cause) {}

fs::path MessagesSource::defaultPath(const fs::path& home) { return home / "Library" / "Messages" / "chat.db"; }

fs::path MessagesSource::cacheFolder(const fs::path& cacheHome) { return cacheHome / "VantoriSync"; }

MessagesSource MessagesSource::resolve(const fs::path& path, const fs::path& cacheFolder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw SourceError(path, causeOf(errno));
  if (S_ISDIR(info.st_mode) && !backup::looksLikeBackup(path) && ::stat((path / "chat.db").c_str(), &info) == 0) {
    // The Mac's Messages folder copied whole: its chat.db is meant.
    return resolve(path / "chat.db", cacheFolder);
  }
  if (S_ISDIR(info.st_mode)) {
    BackupCopy copy;
    try {
      copy = backup::copy(path, cacheFolder);
    } catch (const BackupError& error) {
      throw SourceError(error.path, error.cause);
    }
    checkDatabase(path, copy.messages);
    return MessagesSource(path, copy.messages, copy.addressBook);
  }
  {
    // Opening tells a refused file from one that SQLite then cannot read.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw SourceError(path, causeOf(errno));
  }
  if (!S_ISREG(info.st_mode)) throw SourceError(path, "This is not a Messages database.");
  checkDatabase(path, path);
  return MessagesSource(path, path, std::nullopt);
}

}  // namespace vantori
