#include "platform/iphone_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/plist.h"

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexName = "Manifest.db";
constexpr const char* kHomeDomain = "HomeDomain";
constexpr const char* kMessagesPath = "Library/SMS/sms.db";
constexpr const char* kAddressBookPath = "Library/AddressBook/AddressBook.sqlitedb";
constexpr int kCopyAttempts = 3;

// "permission denied", "no such file or directory": the system's words, starting in lower case so
// they fit after a colon.
std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isRegularFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool holdsIndex(const fs::path& folder) { return isRegularFile(folder / kIndexName); }

// The child folders of `folder` that hold Manifest.db, in name order; throws when the folder cannot
// be listed.
std::vector<fs::path> deviceChildren(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throw BackupError(folder, "Can't read this folder: " + reason(error.value()) + ".");
  for (const fs::directory_entry& entry : it) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && holdsIndex(entry.path())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct CloseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// `path` as a file: URI path, every byte outside the unreserved set percent-encoded.
std::string uriPath(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A fileID names <two characters>/<fileID> inside the backup: 40 lower-case hex digits (SHA-1), so
// it can never reach outside the device folder.
bool isFileID(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One file to copy: where it is in the backup, its name in the copy, and its size and time.
struct Piece {
  fs::path source;
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanos = 0;
};

Piece measure(fs::path source, std::string name, const char* what) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      throw BackupError(source, std::string("This iPhone backup is incomplete: the stored file of ") + what +
                                    " is missing.");
    }
    throw BackupError(source, std::string("Can't read the backup's file of ") + what + ": " + reason(errno) + ".");
  }
  if (!S_ISREG(info.st_mode)) {
    throw BackupError(source, std::string("This iPhone backup is damaged: the stored file of ") + what +
                                  " is not a file.");
  }
  // Opened, not access()ed: the check must use the rights the copy will be made with.
  if (const FileDescriptor probe(::open(source.c_str(), O_RDONLY | O_CLOEXEC)); !probe) {
    throw BackupError(source, std::string("Can't read the backup's file of ") + what + ": " + reason(errno) + ".");
  }
  return {std::move(source), std::move(name), static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

// The pieces of a stored database and its WAL; none when the index has no row for the database.
std::vector<Piece> databasePieces(const fs::path& device, const char* relativePath, const std::string& name) {
  std::vector<Piece> pieces;
  const auto database = storedFile(device, kHomeDomain, relativePath);
  if (!database) return pieces;
  pieces.push_back(measure(*database, name, relativePath));
  const std::string walPath = std::string(relativePath) + "-wal";
  if (const auto wal = storedFile(device, kHomeDomain, walPath)) {
    pieces.push_back(measure(*wal, name + "-wal", walPath.c_str()));
  }
  return pieces;
}

// FNV-1a, 64 bits: a stable name for a copy, not a secret.
struct Fnv {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(std::string_view bytes) {
    for (const unsigned char c : bytes) {
      value ^= c;
      value *= 0x100000001b3ULL;
    }
    value ^= 0xff;  // field separator
    value *= 0x100000001b3ULL;
  }
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
  }
};

// Makes `folder` and missing parents with mode 0700; false when that fails.
bool makePrivateFolder(const fs::path& folder, std::error_code& error) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    error = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder && !makePrivateFolder(folder.parent_path(), error)) {
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = {errno, std::generic_category()};
    return false;
  }
  return true;
}

// Copies `source` to a new file `target` (mode 0600); the error when reading or writing fails.
std::error_code copyFile(const fs::path& source, const fs::path& target) {
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {errno, std::generic_category()};
  FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return {errno, std::generic_category()};
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    for (ssize_t done = 0; done < count;) {
      const ssize_t written = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(count - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      done += written;
    }
  }
  return out.close();
}

bool unchanged(const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    struct stat info {};
    if (::stat(piece.source.c_str(), &info) != 0 || info.st_size != piece.size ||
        info.st_mtim.tv_sec != piece.mtimeSeconds || info.st_mtim.tv_nsec != piece.mtimeNanos) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool looksLikeBackup(const fs::path& folder) {
  if (holdsIndex(folder)) return true;
  try {
    return !deviceChildren(folder).empty();
  } catch (const BackupError&) {
    return false;
  }
}

fs::path deviceFolder(const fs::path& folder) {
  if (holdsIndex(folder)) return folder;
  const std::vector<fs::path> devices = deviceChildren(folder);
  if (devices.empty()) {
    throw BackupError(folder, "This folder is not an iPhone backup: it holds no Manifest.db.");
  }
  if (devices.size() > 1) {
    std::string names;
    for (const fs::path& device : devices) names += (names.empty() ? "" : ", ") + device.filename().string();
    throw BackupError(folder, "This folder holds several iPhone backups (" + names + "); choose one of them.");
  }
  return devices.front();
}

bool isEncrypted(const fs::path& device) {
  const fs::path manifest = device / "Manifest.plist";
  const FileDescriptor probe(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe) {
    if (errno == ENOENT) return false;
    throw BackupError(manifest, "Can't read Manifest.plist: " + reason(errno) + ".");
  }
  const auto bytes = files::readAll(manifest);
  if (!bytes) throw BackupError(manifest, "Can't read Manifest.plist.");
  return plist::topLevelBoolean(*bytes, "IsEncrypted").value_or(false);
}

std::optional<fs::path> storedFile(const fs::path& device, std::string_view domain, std::string_view relativePath) {
  const fs::path index = device / kIndexName;
  const std::string uri = "file:" + uriPath(fs::absolute(index)) + "?immutable=1";
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const std::unique_ptr<sqlite3, CloseDeleter> db(handle);
  const auto fail = [&](const std::string& detail) -> BackupError {
    return BackupError(index, "Can't read the backup's index Manifest.db: " + detail + ".");
  };
  if (rc != SQLITE_OK) {
    if (const FileDescriptor probe(::open(index.c_str(), O_RDONLY | O_CLOEXEC)); !probe) throw fail(reason(errno));
    throw fail(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 AND flags = 1", -1,
                         &raw, nullptr) != SQLITE_OK) {
    throw fail(sqlite3_errmsg(handle));
  }
  const std::unique_ptr<sqlite3_stmt, FinalizeDeleter> query(raw);
  sqlite3_bind_text(raw, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_STATIC);
  sqlite3_bind_text(raw, 2, relativePath.data(), static_cast<int>(relativePath.size()), SQLITE_STATIC);
  const int step = sqlite3_step(raw);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) throw fail(sqlite3_errmsg(handle));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  // All of its bytes: a NUL must not cut a longer value down to a valid-looking fileID.
  const std::string id = text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))) : "";
  if (!isFileID(id)) {
    throw BackupError(index, "This iPhone backup is damaged: its index names no valid file for " +
                                 std::string(relativePath) + ".");
  }
  return device / id.substr(0, 2) / id;
}

BackupCopy copy(const fs::path& folder, const fs::path& cacheFolder) {
  const fs::path device = deviceFolder(folder);
  if (isEncrypted(device)) throw BackupError(device, std::string(kEncryptedText));
  std::vector<Piece> pieces = databasePieces(device, kMessagesPath, "sms.db");
  if (pieces.empty()) {
    throw BackupError(device, "This iPhone backup holds no Messages database (Library/SMS/sms.db).");
  }
  std::vector<Piece> book;
  try {
    book = databasePieces(device, kAddressBookPath, "AddressBook.sqlitedb");
  } catch (const BackupError&) {
    // Names are a nicety: a backup whose address book is missing or unreadable still has its messages.
  }
  const bool hasBook = !book.empty();
  pieces.insert(pieces.end(), book.begin(), book.end());

  std::error_code ignored;
  const fs::path canonicalDevice = fs::weakly_canonical(fs::absolute(device), ignored);
  Fnv deviceKey;
  deviceKey.add(canonicalDevice.string());
  const fs::path copies = cacheFolder / "backups";
  const std::string prefix = deviceKey.hex() + "-";

  const auto cacheError = [&](const std::error_code& error) {
    return BackupError(cacheFolder, "Can't make a private copy of the backup in the cache folder: " +
                                        reason(error.value()) + ".");
  };
  std::error_code error;
  if (!makePrivateFolder(copies, error)) throw cacheError(error);

  for (int attempt = 0;; ++attempt) {
    Fnv stamp;
    for (const Piece& piece : pieces) {
      stamp.add(piece.name);
      stamp.add(std::to_string(piece.size) + ":" + std::to_string(piece.mtimeSeconds) + "." +
                std::to_string(piece.mtimeNanos));
    }
    const fs::path target = copies / (prefix + stamp.hex());
    BackupCopy result{target / "sms.db", hasBook ? std::optional<fs::path>(target / "AddressBook.sqlitedb") : std::nullopt};

    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
      // Built aside and renamed into place, so a copy folder that exists is always complete.
      std::string pattern = (copies / ".new-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw cacheError({errno, std::generic_category()});
      const fs::path scratch = pattern;
      for (const Piece& piece : pieces) {
        if (auto failed = copyFile(piece.source, scratch / piece.name)) {
          fs::remove_all(scratch, ignored);
          throw cacheError(failed);
        }
      }
      if (!unchanged(pieces) && attempt + 1 < kCopyAttempts) {
        // The backup changed while it was copied (a backup run in progress): measure again.
        fs::remove_all(scratch, ignored);
        for (Piece& piece : pieces) piece = measure(piece.source, piece.name, piece.name.c_str());
        continue;
      }
      if (::rename(scratch.c_str(), target.c_str()) != 0) {
        const int failed = errno;
        fs::remove_all(scratch, ignored);
        // Another process made the same copy first; theirs serves.
        if (failed != EEXIST && failed != ENOTEMPTY) throw cacheError({failed, std::generic_category()});
      }
    }
    // Older copies of this backup are no longer needed; a reader that still has one open keeps it.
    for (const fs::directory_entry& entry : fs::directory_iterator(copies, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && entry.path() != target) fs::remove_all(entry.path(), ignored);
    }
    return result;
  }
}

}  // namespace vantori::backup
