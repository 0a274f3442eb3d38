#include "platform/iphone_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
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
constexpr int kCopyRounds = 10;
constexpr std::size_t kMaxPlistBytes = 8 << 20;
constexpr std::string_view kScratchPrefix = ".new-";

// "permission denied", "no such file or directory": the system's words, starting in lower case so
// they fit after a colon.
std::string reason(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool holdsIndex(const fs::path& folder) {
  // Looked at, not followed: whatever stands there makes the folder a backup, and a link or FIFO
  // there is refused when the index is opened.
  struct stat info {};
  return ::lstat((folder / kIndexName).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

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

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A fileID names <two characters>/<fileID> inside the backup: 40 lower-case hex digits (SHA-1), so
// it can never reach outside the device folder.
bool isFileID(std::string_view id) { return id.size() == 40 && isHex(id); }

// A link, a FIFO, a device or a folder where a regular file must be.
bool notRegular(const std::error_code& error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::invalid_argument ||
         error == std::errc::not_a_directory;
}

// The device folder held open, so that every file of the backup is looked up inside this very
// folder; a link to it is followed (the user chose it). Throws BackupError.
files::Folder openDevice(const fs::path& device) {
  std::error_code error;
  std::optional<files::Folder> folder = files::Folder::open(device, error);
  if (!folder) throw BackupError(device, "Can't read this folder: " + reason(error.value()) + ".");
  return std::move(*folder);
}

// What the device's Manifest.plist says of IsEncrypted (false when it is missing or says nothing);
// throws BackupError when it is no regular file of at most kMaxPlistBytes or cannot be read.
bool readsEncrypted(const files::Folder& device) {
  const fs::path manifest = device.path() / "Manifest.plist";
  struct stat info {};
  std::error_code error;
  const auto bytes = files::readRegular(device, "Manifest.plist", info, error, kMaxPlistBytes);
  if (!bytes) {
    if (error == std::errc::no_such_file_or_directory) return false;
    if (notRegular(error)) throw BackupError(manifest, "Can't read Manifest.plist: not a regular file.");
    throw BackupError(manifest, "Can't read Manifest.plist: " + reason(error.value()) + ".");
  }
  return plist::topLevelBoolean(*bytes, "IsEncrypted").value_or(false);
}

// One file to copy, held open from the moment it is measured, so that what was checked is what is
// copied: where it is in the backup, its name in the copy, and what it was when opened.
struct Piece {
  fs::path source;
  std::string what;  // its path on the phone, for messages
  std::string name;
  std::optional<files::Folder> parent;  // the <two characters> folder
  FileDescriptor file;
  struct stat info {};
};

Piece openPiece(const files::Folder& device, fs::path source, std::string what, std::string name) {
  const auto fail = [source, what](const std::error_code& error) -> BackupError {
    if (error == std::errc::no_such_file_or_directory) {
      return BackupError(source, "This iPhone backup is incomplete: the stored file of " + what + " is missing.");
    }
    if (notRegular(error)) {
      return BackupError(source, "This iPhone backup is damaged: the stored file of " + what +
                                     " is not a regular file.");
    }
    return BackupError(source, "Can't read the backup's file of " + what + ": " + reason(error.value()) + ".");
  };
  Piece piece{source, std::move(what), std::move(name), std::nullopt, FileDescriptor(), {}};
  std::error_code error;
  // Neither the folder nor the file is followed through a link: what the backup holds is read, or nothing.
  piece.parent = files::Folder::openInside(device, source.parent_path().filename().string(), error);
  if (!piece.parent) throw fail(error);
  piece.file = files::openRegular(*piece.parent, source.filename().string(), piece.info, error);
  if (!piece.file) throw fail(error);
  return piece;
}

// The pieces of a stored database and its WAL; none when the index has no row for the database.
std::vector<Piece> databasePieces(const files::Folder& device, const char* relativePath, const std::string& name) {
  std::vector<Piece> pieces;
  const auto database = storedFile(device.path(), kHomeDomain, relativePath);
  if (!database) return pieces;
  pieces.push_back(openPiece(device, *database, relativePath, name));
  const std::string walPath = std::string(relativePath) + "-wal";
  if (const auto wal = storedFile(device.path(), kHomeDomain, walPath)) {
    pieces.push_back(openPiece(device, *wal, walPath, name + "-wal"));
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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// True when every piece, both as it was opened and as its name now stands, is as it was measured.
bool unchanged(const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    struct stat now {};
    struct stat named {};
    if (::fstat(piece.file.get(), &now) != 0 || !sameFile(now, piece.info)) return false;
    if (::fstatat(piece.parent->fd(), piece.source.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(named, piece.info)) {
      return false;
    }
  }
  return true;
}

// Copy folders are named <16 hex digits of the backup>-<16 hex digits of its files>.
bool isCopyName(std::string_view name) {
  return name.size() == 33 && name[16] == '-' && isHex(name.substr(0, 16)) && isHex(name.substr(17));
}

// Folders being built, and leftovers of copies killed part-way or taken away.
bool isScratchName(std::string_view name) { return name.starts_with(kScratchPrefix); }

std::string scratchName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) break;
  }
  std::string name(kScratchPrefix);
  for (std::size_t i = 0; i < sizeof random; ++i) {
    // A short read leaves zeros; the exclusive mkdir catches the clash.
    name.push_back(kAlphabet[(i < got ? random[i] : 0) % (sizeof kAlphabet - 1)]);
  }
  return name;
}

int lock(const files::Folder& folder, int operation) {
  int result;
  do {
    result = ::flock(folder.fd(), operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// True while `name` in `parent` is still the very folder `held` (a cleanup may have taken it away).
bool stillNamed(const files::Folder& parent, const std::string& name, const files::Folder& held) {
  struct stat info {};
  return ::fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         files::identityOf(info) == held.identity();
}

std::error_code renameNoReplace(const files::Folder& folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // WORKAROUND: file systems without RENAME_NOREPLACE; a plain rename still never replaces a
  // folder that holds anything.
  if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

void removeTree(const files::Folder& parent, const std::string& name) {
  std::error_code ignored;
  fs::remove_all(parent.path() / name, ignored);
}

// Why the cache cannot take the copy.
BackupError cacheRefusal(const fs::path& folder, const fs::path& cacheFolder, const std::error_code& error) {
  if (error == std::errc::operation_not_permitted) {
    return BackupError(folder,
                       "Can't make a private copy of the backup here: this folder belongs to another user.");
  }
  if (error == std::errc::too_many_symbolic_link_levels) {
    return BackupError(folder, "Can't make a private copy of the backup here: this is a link, not a folder.");
  }
  return BackupError(cacheFolder,
                     "Can't make a private copy of the backup in the cache folder: " + reason(error.value()) + ".");
}

// The complete copy `name`, held with a shared lock, so that no cleanup takes it away while it is
// handed out; nothing (ENOENT in `error`) when there is none.
std::optional<files::Folder> holdCopy(const files::Folder& copies, const std::string& name, std::error_code& error) {
  std::optional<files::Folder> held = files::Folder::openOwnInside(copies, name, false, error);
  if (!held) return std::nullopt;
  if (lock(*held, LOCK_SH) != 0) {
    error = {errno, std::generic_category()};
    return std::nullopt;
  }
  if (!stillNamed(copies, name, *held)) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  return held;
}

// A new scratch folder for a copy, held with an exclusive lock for as long as it is being built:
// the mark by which a cleanup tells a live copy from the leftover of a killed one.
std::pair<files::Folder, std::string> makeScratch(const files::Folder& copies, const fs::path& cacheFolder) {
  std::error_code error = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = scratchName();
    if (::mkdirat(copies.fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw cacheRefusal(copies.path() / name, cacheFolder, {errno, std::generic_category()});
    }
    // A cleanup that found it before it was locked may have taken it away: then take another.
    std::optional<files::Folder> scratch = files::Folder::openOwnInside(copies, name, false, error);
    if (!scratch && error == std::errc::no_such_file_or_directory) continue;
    if (!scratch) throw cacheRefusal(copies.path() / name, cacheFolder, error);
    if (lock(*scratch, LOCK_EX | LOCK_NB) != 0 || !stillNamed(copies, name, *scratch)) continue;
    if (::fchmod(scratch->fd(), 0700) != 0) {
      throw cacheRefusal(copies.path() / name, cacheFolder, {errno, std::generic_category()});
    }
    return {std::move(*scratch), std::move(name)};
  }
  throw cacheRefusal(copies.path(), cacheFolder, error);
}

std::chrono::system_clock::time_point modifiedAt(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Marks a copy as used at `now`: its folder's modification time, which a cleanup reads as its age.
void markUsed(const files::Folder& copy, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
  const timespec times[2] = {at, at};
  (void)::futimens(copy.fd(), times);
}

// Removes from `copies` what no process holds: scratch folders (killed copies), copies of this
// backup other than `keep` unused for kReplacedCopyAge, any copy unused for kUnusedCopyAge. A
// folder of another user, a link or anything else is left alone.
void clearAway(const files::Folder& copies, const std::string& prefix, const std::string& keep,
               std::chrono::system_clock::time_point now) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(copies.path(), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  for (std::string name : names) {
    const bool scratch = isScratchName(name);
    if (name == keep || (!scratch && !isCopyName(name))) continue;
    std::optional<files::Folder> held = files::Folder::openOwnInside(copies, name, false, error);
    if (!held) continue;
    const auto unusedLongEnough = [&] {
      struct stat info {};
      if (::fstat(held->fd(), &info) != 0) return false;
      const auto limit = name.starts_with(prefix) ? std::chrono::system_clock::duration(kReplacedCopyAge)
                                                  : std::chrono::system_clock::duration(kUnusedCopyAge);
      return now - modifiedAt(info) > limit;
    };
    if (!scratch && !unusedLongEnough()) continue;
    // Held by a live process: being built, or being handed out.
    if (lock(*held, LOCK_EX | LOCK_NB) != 0 || !stillNamed(copies, name, *held)) continue;
    if (!scratch) {
      // Asked for again just now, before the lock was ours.
      if (!unusedLongEnough()) continue;
      // Out of the copies' names first, so that no one takes up a copy half removed; a removal
      // that fails part-way leaves a scratch folder for the next cleanup.
      std::string aside = scratchName();
      if (renameNoReplace(copies, name, aside)) continue;
      name = std::move(aside);
    }
    removeTree(copies, name);
  }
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
  std::error_code error;
  const std::optional<files::Folder> folder = files::Folder::open(device, error);
  if (!folder) {
    if (error == std::errc::no_such_file_or_directory) return false;
    throw BackupError(device / "Manifest.plist", "Can't read Manifest.plist: " + reason(error.value()) + ".");
  }
  return readsEncrypted(*folder);
}

std::optional<fs::path> storedFile(const fs::path& device, std::string_view domain, std::string_view relativePath) {
  const fs::path index = device / kIndexName;
  const auto fail = [&](const std::string& detail) -> BackupError {
    return BackupError(index, "Can't read the backup's index Manifest.db: " + detail + ".");
  };
  std::error_code error;
  const std::optional<files::Folder> folder = files::Folder::open(device, error);
  if (!folder) throw fail(reason(error.value()));
  {
    // Checked before SQLite opens it: SQLite would wait for good on a FIFO and read a device.
    struct stat info {};
    if (!files::openRegular(*folder, kIndexName, info, error)) {
      throw fail(notRegular(error) ? std::string("not a regular file") : reason(error.value()));
    }
  }
  // Its real path, so that SQLite can be told to refuse a link at any step of it.
  const fs::path real = fs::canonical(device, error) / kIndexName;
  if (error) throw fail(reason(error.value()));
  const std::string uri = "file:" + uriPath(real) + "?immutable=1";
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  const std::unique_ptr<sqlite3, CloseDeleter> db(handle);
  if (rc != SQLITE_OK) throw fail(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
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

BackupCopy copy(const fs::path& folder, const fs::path& cacheFolder, std::chrono::system_clock::time_point now) {
  const fs::path device = deviceFolder(folder);
  const files::Folder deviceDir = openDevice(device);
  if (readsEncrypted(deviceDir)) throw BackupError(device, std::string(kEncryptedText));
  std::vector<Piece> pieces = databasePieces(deviceDir, kMessagesPath, "sms.db");
  if (pieces.empty()) {
    throw BackupError(device, "This iPhone backup holds no Messages database (Library/SMS/sms.db).");
  }
  std::vector<Piece> book;
  try {
    book = databasePieces(deviceDir, kAddressBookPath, "AddressBook.sqlitedb");
  } catch (const BackupError&) {
    // Names are a nicety: a backup whose address book is missing or unreadable still has its messages.
  }
  const bool hasBook = !book.empty();
  pieces.insert(pieces.end(), std::make_move_iterator(book.begin()), std::make_move_iterator(book.end()));

  std::error_code ignored;
  const fs::path canonicalDevice = fs::weakly_canonical(fs::absolute(device), ignored);
  Fnv deviceKey;
  deviceKey.add(canonicalDevice.string());
  const std::string prefix = deviceKey.hex() + "-";

  std::error_code error;
  const std::optional<files::Folder> cache = files::Folder::openOwn(cacheFolder, error);
  if (!cache) throw cacheRefusal(cacheFolder, cacheFolder, error);
  const std::optional<files::Folder> copies = files::Folder::openOwnInside(*cache, "backups", true, error);
  if (!copies) throw cacheRefusal(cache->path() / "backups", cacheFolder, error);

  for (int attempt = 0;; ++attempt) {
    Fnv stamp;
    for (const Piece& piece : pieces) {
      stamp.add(piece.name);
      stamp.add(std::to_string(piece.info.st_size) + ":" + std::to_string(piece.info.st_mtim.tv_sec) + "." +
                std::to_string(piece.info.st_mtim.tv_nsec));
    }
    const std::string name = prefix + stamp.hex();
    const fs::path target = copies->path() / name;

    std::optional<files::Folder> held = holdCopy(*copies, name, error);
    if (!held && error != std::errc::no_such_file_or_directory) throw cacheRefusal(target, cacheFolder, error);
    if (!held) {
      // Built aside and renamed into place, so a copy folder that exists is always complete.
      auto [scratch, scratchName] = makeScratch(*copies, cacheFolder);
      for (const Piece& piece : pieces) {
        if (auto failed = files::copyOpened(piece.file, scratch, piece.name, 0600)) {
          removeTree(*copies, scratchName);
          throw cacheRefusal(target, cacheFolder, failed);
        }
      }
      if (!unchanged(pieces) && attempt + 1 < kCopyAttempts) {
        // The backup changed while it was copied (a backup run in progress): measure again.
        removeTree(*copies, scratchName);
        for (Piece& piece : pieces) piece = openPiece(deviceDir, piece.source, piece.what, piece.name);
        continue;
      }
      if (const std::error_code failed = renameNoReplace(*copies, scratchName, name)) {
        removeTree(*copies, scratchName);
        // Another process made the same copy first; theirs serves, taken up on the next round.
        if ((failed == std::errc::file_exists || failed == std::errc::directory_not_empty) && attempt < kCopyRounds) {
          continue;
        }
        throw cacheRefusal(target, cacheFolder, failed);
      }
      // Handed out from now on: shared, so that other processes asking for it need not wait.
      (void)lock(scratch, LOCK_SH);
      held = std::move(scratch);
    }
    markUsed(*held, now);
    clearAway(*copies, prefix, name, now);
    return {target / "sms.db", hasBook ? std::optional<fs::path>(target / "AddressBook.sqlitedb") : std::nullopt};
  }
}

}  // namespace vantori::backup
