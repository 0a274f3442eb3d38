#include "backup/iphone_backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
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

#include "backup/backup_decryption.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/syscall.h"

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexName = "Manifest.db";
constexpr const char* kManifestName = "Manifest.plist";
constexpr const char* kKeyBagName = "keybag";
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

// A device folder: one with Manifest.db, or an encrypted backup's Manifest.plist (which is there
// before its Manifest.db, and stays when that goes missing). The plist is read only when it is a
// small regular file.
bool isDevice(const fs::path& folder) {
  if (holdsIndex(folder)) return true;
  struct stat info {};
  std::error_code error;
  const auto bytes = files::readRegular(folder / kManifestName, info, error, kMaxPlistBytes);
  return bytes && plist::topLevelBoolean(*bytes, "IsEncrypted").value_or(false);
}

// The child folders of `folder` that are device folders, in name order; throws when the folder cannot
// be listed.
std::vector<fs::path> deviceChildren(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throw BackupError(folder, "Can't read this folder: " + reason(error.value()) + ".");
  for (const fs::directory_entry& entry : it) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && isDevice(entry.path())) found.push_back(entry.path());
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

BackupError pieceError(const fs::path& source, const std::string& what, const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) {
    return BackupError(source, "This iPhone backup is incomplete: the stored file of " + what + " is missing.");
  }
  if (notRegular(error)) {
    return BackupError(source, "This iPhone backup is damaged: the stored file of " + what + " is not a regular file.");
  }
  return BackupError(source, "Can't read the backup's file of " + what + ": " + reason(error.value()) + ".");
}

// The piece at `source` (<device>/<two characters>/<fileID>); nothing, with the reason in `error`,
// when it cannot be opened.
std::optional<Piece> tryOpenPiece(const files::Folder& device, const fs::path& source, std::string what,
                                  std::string name, std::error_code& error) {
  Piece piece{source, std::move(what), std::move(name), std::nullopt, FileDescriptor(), {}};
  // Neither the folder nor the file is followed through a link: what the backup holds is read, or nothing.
  piece.parent = files::Folder::openInside(device, source.parent_path().filename().string(), error);
  if (!piece.parent) return std::nullopt;
  piece.file = files::openRegular(*piece.parent, source.filename().string(), piece.info, error);
  if (!piece.file) return std::nullopt;
  return piece;
}

Piece openPiece(const files::Folder& device, fs::path source, std::string what, std::string name) {
  std::error_code error;
  std::optional<Piece> piece = tryOpenPiece(device, source, what, std::move(name), error);
  if (!piece) throw pieceError(source, what, error);
  return std::move(*piece);
}

// The file `name` of the device folder itself (Manifest.plist, Manifest.db) as a piece; nothing,
// with the reason in `error`, when it cannot be opened.
std::optional<Piece> tryOpenTopPiece(const files::Folder& device, const std::string& name, std::error_code& error) {
  Piece piece{device.path() / name, name, name, std::nullopt, FileDescriptor(), {}};
  // The device folder once more, as the parent that `unchanged` looks the name up in.
  piece.parent = files::Folder::openInside(device, ".", error);
  if (!piece.parent) return std::nullopt;
  piece.file = files::openRegular(*piece.parent, name, piece.info, error);
  if (!piece.file) return std::nullopt;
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

// True when the piece, both as it was opened and as its name now stands, is as it was measured.
bool unchanged(const Piece& piece) {
  struct stat now {};
  struct stat named {};
  if (::fstat(piece.file.get(), &now) != 0 || !sameFile(now, piece.info)) return false;
  return ::fstatat(piece.parent->fd(), piece.source.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(named, piece.info);
}

bool unchanged(const std::vector<Piece>& pieces) {
  return std::all_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return unchanged(piece); });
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
    const ssize_t n = sys::retryOnInterrupt([&] { return ::getrandom(random + got, sizeof random - got, 0); });
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n < 0) break;
  }
  std::string name(kScratchPrefix);
  for (std::size_t i = 0; i < sizeof random; ++i) {
    // A short read leaves zeros; the exclusive mkdir catches the clash.
    name.push_back(kAlphabet[(i < got ? random[i] : 0) % (sizeof kAlphabet - 1)]);
  }
  return name;
}

int lock(const files::Folder& folder, int operation) {
  return sys::retryOnInterrupt([&] { return ::flock(folder.fd(), operation); });
}

// True while `name` in `parent` is still the very folder `held` (a cleanup may have taken it away).
bool stillNamed(const files::Folder& parent, const std::string& name, const files::Folder& held) {
  struct stat info {};
  return ::fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         files::identityOf(info) == held.identity();
}

std::error_code renameNoReplace(const files::Folder& folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return sys::lastError();
  // WORKAROUND: file systems without RENAME_NOREPLACE; a plain rename still never replaces a
  // folder that holds anything.
  if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) == 0) return {};
  return sys::lastError();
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
    error = sys::lastError();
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
      throw cacheRefusal(copies.path() / name, cacheFolder, sys::lastError());
    }
    // A cleanup that found it before it was locked may have taken it away: then take another.
    std::optional<files::Folder> scratch = files::Folder::openOwnInside(copies, name, false, error);
    if (!scratch && error == std::errc::no_such_file_or_directory) continue;
    if (!scratch) throw cacheRefusal(copies.path() / name, cacheFolder, error);
    if (lock(*scratch, LOCK_EX | LOCK_NB) != 0 || !stillNamed(copies, name, *scratch)) continue;
    if (::fchmod(scratch->fd(), 0700) != 0) {
      throw cacheRefusal(copies.path() / name, cacheFolder, sys::lastError());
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

// The folder of the copies in `cacheFolder`, this user's own. With `create`, it and the cache
// folder are made when missing; without, nothing when either is missing. Throws BackupError.
std::optional<files::Folder> openCopies(const fs::path& cacheFolder, bool create) {
  if (!create) {
    struct stat info {};
    if (::lstat(cacheFolder.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    if (::lstat((cacheFolder / "backups").c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  }
  std::error_code error;
  const std::optional<files::Folder> cache = files::Folder::openOwn(cacheFolder, error);
  if (!cache) throw cacheRefusal(cacheFolder, cacheFolder, error);
  std::optional<files::Folder> copies = files::Folder::openOwnInside(*cache, "backups", create, error);
  if (!copies && !create && error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!copies) throw cacheRefusal(cache->path() / "backups", cacheFolder, error);
  return copies;
}

// The start of the names of the copies of the device folder `device`, wherever it was reached from.
std::string copyPrefix(const fs::path& device) {
  std::error_code ignored;
  const fs::path canonicalDevice = fs::weakly_canonical(fs::absolute(device), ignored);
  Fnv deviceKey;
  deviceKey.add(canonicalDevice.string());
  return deviceKey.hex() + "-";
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string digestHex(std::string_view bytes, const EVP_MD* digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, digest, nullptr) != 1) return {};
  return hexOf(out, size);
}

// A stored file's fileID: the SHA-1 of its domain, "-" and its path, so it is known before the
// encrypted index is opened.
std::string fileIDOf(std::string_view domain, std::string_view relativePath) {
  return digestHex(std::string(domain) + "-" + std::string(relativePath), EVP_sha1());
}

// The files an encrypted backup's copy is made of; the Messages database's are required, the address
// book's a nicety left out when it cannot be read.
struct Needed {
  const char* relativePath;
  const char* name;
  bool required;
};
constexpr Needed kNeeded[] = {
    {kMessagesPath, "sms.db", true},
    {"Library/SMS/sms.db-wal", "sms.db-wal", true},
    {kAddressBookPath, "AddressBook.sqlitedb", false},
    {"Library/AddressBook/AddressBook.sqlitedb-wal", "AddressBook.sqlitedb-wal", false},
};

// An encrypted backup as it stands: Manifest.plist (with its bytes), Manifest.db and those stored
// files of kNeeded that are there, each held open from the moment it was measured.
struct EncryptedPieces {
  Piece manifest;
  std::string manifestBytes;
  Piece index;
  std::vector<std::optional<Piece>> stored;  // one for each of kNeeded

  // The pieces that are there, for `unchanged`.
  std::vector<const Piece*> present() const {
    std::vector<const Piece*> out = {&manifest, &index};
    for (const auto& piece : stored) {
      if (piece) out.push_back(&*piece);
    }
    return out;
  }

  // The name of the copy of exactly these files.
  std::string stamp() const {
    Fnv fnv;
    fnv.add("encrypted");
    const auto add = [&fnv](const Piece& piece) {
      fnv.add(piece.name);
      fnv.add(std::to_string(piece.info.st_size) + ":" + std::to_string(piece.info.st_mtim.tv_sec) + "." +
              std::to_string(piece.info.st_mtim.tv_nsec));
    };
    add(manifest);
    add(index);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (stored[i]) {
        add(*stored[i]);
      } else {
        fnv.add(std::string(kNeeded[i].name) + ":absent");
      }
    }
    return fnv.hex();
  }
};

BackupError manifestError(const fs::path& manifest, const std::error_code& error) {
  if (notRegular(error)) return BackupError(manifest, "Can't read Manifest.plist: not a regular file.");
  return BackupError(manifest, "Can't read Manifest.plist: " + reason(error.value()) + ".");
}

BackupError indexError(const fs::path& index, const std::string& detail) {
  return BackupError(index, "Can't read the backup's index Manifest.db: " + detail + ".");
}

BackupError noIndex(const fs::path& device) {
  return BackupError(device / kIndexName, "This encrypted iPhone backup is incomplete: it holds no Manifest.db.",
                     BackupError::Kind::noManifestDatabase);
}

// Opens what an encrypted backup's copy depends on. Throws BackupError: Manifest.plist or
// Manifest.db missing or no regular file, a stored file of the Messages database that is no
// regular file.
EncryptedPieces openEncrypted(const files::Folder& device) {
  std::error_code error;
  std::optional<Piece> manifest = tryOpenTopPiece(device, kManifestName, error);
  if (!manifest) throw manifestError(device.path() / kManifestName, error);
  std::optional<std::string> bytes = files::readOpened(manifest->file, error, kMaxPlistBytes);
  if (!bytes) throw manifestError(device.path() / kManifestName, error);
  std::optional<Piece> index = tryOpenTopPiece(device, kIndexName, error);
  if (!index && error == std::errc::no_such_file_or_directory) throw noIndex(device.path());
  if (!index) throw indexError(device.path() / kIndexName, notRegular(error) ? "not a regular file" : reason(error.value()));
  EncryptedPieces pieces{std::move(*manifest), std::move(*bytes), std::move(*index), {}};
  for (const Needed& needed : kNeeded) {
    const std::string id = fileIDOf(kHomeDomain, needed.relativePath);
    const fs::path source = device.path() / id.substr(0, 2) / id;
    std::optional<Piece> piece = tryOpenPiece(device, source, needed.relativePath, needed.name, error);
    // Whether a missing file is missing from the backup, only its index can tell.
    if (!piece && needed.required && error != std::errc::no_such_file_or_directory) {
      throw pieceError(source, needed.relativePath, error);
    }
    pieces.stored.push_back(std::move(piece));
  }
  return pieces;
}

// What a failed decryption of the backup's file means for the user; `what` is the file's path on the
// phone, or empty for the index.
BackupError decryptionFailure(const DecryptionError& failure, const std::string& what) {
  using Kind = DecryptionError::Kind;
  const std::string file = what.empty() ? std::string("its index Manifest.db") : "the stored file of " + what;
  switch (failure.kind) {
    case Kind::noManifestDatabase: return noIndex(failure.path.parent_path());
    case Kind::manifestUndecryptable:
      return BackupError(failure.path,
                         "This iPhone backup is damaged: its index Manifest.db does not decrypt (" + failure.detail + ").",
                         BackupError::Kind::manifestUndecryptable);
    case Kind::sizeMismatch:
      return BackupError(failure.path,
                         "This iPhone backup is damaged: " + file + " does not decrypt to its recorded size (" +
                             failure.detail + ").",
                         BackupError::Kind::sizeMismatch);
    case Kind::missingClassKey:
      return BackupError(failure.path,
                         "This iPhone backup can't be decrypted: " + failure.detail + ", which " + file + " needs.",
                         BackupError::Kind::missingClassKey);
    case Kind::wrongPassword:
      return BackupError(failure.path, std::string(kWrongPasswordText), BackupError::Kind::wrongPassword);
    case Kind::corrupt:
      return BackupError(failure.path,
                         "This iPhone backup is damaged: " + file + " can't be decrypted (" + failure.detail + ").");
    case Kind::io: break;
  }
  return BackupError(failure.path, "Can't read the backup's file of " + (what.empty() ? std::string(kIndexName) : what) +
                                       ": " + (failure.system ? reason(failure.system.value()) : failure.detail) + ".");
}

// A new file `name` in `folder` for decrypted bytes: exactly 0600, never through a link.
FileDescriptor createPrivate(const files::Folder& folder, const char* name, std::error_code& error) {
  FileDescriptor file(::openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || ::fchmod(file.get(), 0600) != 0) {
    error = sys::lastError();
    return FileDescriptor();
  }
  return file;
}

// Decrypts the opened `in` into a new file `name` of `scratch` with `decrypt(in, out)`. The backup's
// failure is returned, with the partial file removed; the cache's is thrown.
template <typename Decrypt>
std::optional<BackupError> decryptOne(const files::Folder& scratch, const char* name, const Piece& in,
                                      const std::string& what, const fs::path& cacheFolder, Decrypt decrypt) {
  const fs::path target = scratch.path() / name;
  std::error_code error;
  FileDescriptor out = createPrivate(scratch, name, error);
  if (!out) throw cacheRefusal(target, cacheFolder, error);
  if (::lseek(in.file.get(), 0, SEEK_SET) != 0) {
    ::unlinkat(scratch.fd(), name, 0);
    return pieceError(in.source, what.empty() ? std::string(kIndexName) : what, sys::lastError());
  }
  const DecryptionOutcome done = decrypt(in.file.get(), out.get());
  const std::error_code closed = out.close();
  if (done && !closed) return std::nullopt;
  ::unlinkat(scratch.fd(), name, 0);
  if (done) throw cacheRefusal(target, cacheFolder, closed);
  const DecryptionError& failure = done.error();
  if (failure.kind == DecryptionError::Kind::io && failure.detail == kWriteFailureDetail) {
    throw cacheRefusal(target, cacheFolder, failure.system);
  }
  return decryptionFailure(failure, what);
}

// Writes `bytes` into a new private file `name` of `folder`; throws the cache's refusal.
void writePrivate(const files::Folder& folder, const char* name, std::string_view bytes, const fs::path& cacheFolder) {
  std::error_code error;
  FileDescriptor file = createPrivate(folder, name, error);
  if (file) {
    for (std::size_t done = 0; done < bytes.size() && !error;) {
      const ssize_t written =
          sys::retryOnInterrupt([&] { return ::write(file.get(), bytes.data() + done, bytes.size() - done); });
      if (written < 0) error = sys::lastError();
      if (written > 0) done += static_cast<std::size_t>(written);
    }
    if (const std::error_code closed = file.close(); !error) error = closed;
  }
  if (error) throw cacheRefusal(folder.path() / name, cacheFolder, error);
}

std::string keyBagDigest(const EncryptedManifest& manifest) {
  return digestHex(std::string_view(reinterpret_cast<const char*>(manifest.keyBag.data()), manifest.keyBag.size()),
                   EVP_sha256());
}

// Fills `scratch` with the decrypted files of `pieces` and the key bag's digest. Throws BackupError;
// the caller removes the scratch folder.
void decryptInto(const files::Folder& scratch, const EncryptedPieces& pieces, const BackupKeys& keys,
                 const EncryptedManifest& manifest, const fs::path& cacheFolder) {
  if (auto failed = decryptOne(scratch, kIndexName, pieces.index, "", cacheFolder, [&](int in, int out) {
        return decryptManifestDatabase(keys, manifest.manifestKey, in, out, pieces.index.source);
      })) {
    throw *failed;
  }
  const fs::path index = scratch.path() / kIndexName;
  const fs::path device = pieces.index.source.parent_path();
  for (std::size_t i = 0; i < std::size(kNeeded); ++i) {
    const Needed& needed = kNeeded[i];
    const auto leftOut = [&](BackupError error) {
      // Names are a nicety: a backup whose address book cannot be read still has its messages.
      if (needed.required) throw std::move(error);
    };
    const auto found = findFileRecord(index, kHomeDomain, needed.relativePath);
    if (!found) {
      leftOut(BackupError(device / kIndexName, "This iPhone backup is damaged: its index can't be read for " +
                                                   std::string(needed.relativePath) + " (" + found.error().detail +
                                                   ")."));
      continue;
    }
    if (!found.value()) {
      if (needed.relativePath == std::string_view(kMessagesPath)) {
        throw BackupError(device, "This iPhone backup holds no Messages database (Library/SMS/sms.db).");
      }
      continue;  // no -wal, no address book: nothing to copy
    }
    // The file that was measured is the one decrypted: the index must name it where its name says.
    const std::string expected = fileIDOf(kHomeDomain, needed.relativePath);
    if (found.value()->fileID != expected) {
      leftOut(BackupError(device / kIndexName, "This iPhone backup is damaged: its index names no valid file for " +
                                                   std::string(needed.relativePath) + "."));
      continue;
    }
    const std::optional<Piece>& piece = pieces.stored[i];
    if (!piece) {
      leftOut(pieceError(device / expected.substr(0, 2) / expected, needed.relativePath,
                         std::make_error_code(std::errc::no_such_file_or_directory)));
      continue;
    }
    const FileRecord& record = found.value()->record;
    if (auto failed = decryptOne(scratch, needed.name, *piece, needed.relativePath, cacheFolder, [&](int in, int out) {
          return decryptStoredFile(keys, record, in, out, piece->source);
        })) {
      leftOut(std::move(*failed));
    }
  }
  // The index lists every file of the phone: it is not kept once the copy's files are found.
  if (const std::error_code error = files::removeEntry(scratch, kIndexName)) {
    throw cacheRefusal(index, cacheFolder, error);
  }
  writePrivate(scratch, kKeyBagName, keyBagDigest(manifest) + "\n", cacheFolder);
}

// The newest complete copy in `copies` whose name starts with `prefix`, other than `exclude`, held
// with a shared lock; its name beside it.
std::optional<std::pair<files::Folder, std::string>> newestCopy(const files::Folder& copies, const std::string& prefix,
                                                               const std::string& exclude) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(copies.path(), error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name != exclude && isCopyName(name) && name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::optional<std::pair<files::Folder, std::string>> best;
  timespec newest{};
  for (std::string& name : names) {
    std::optional<files::Folder> held = holdCopy(copies, name, error);
    struct stat info {};
    if (!held || ::fstat(held->fd(), &info) != 0) continue;
    const bool newer = !best || info.st_mtim.tv_sec > newest.tv_sec ||
                       (info.st_mtim.tv_sec == newest.tv_sec && info.st_mtim.tv_nsec > newest.tv_nsec);
    if (newer) {
      newest = info.st_mtim;
      best.emplace(std::move(*held), std::move(name));
    }
  }
  return best;
}

bool holdsRegular(const files::Folder& folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The key bag's SHA-256 recorded in a copy, or empty when it records none.
std::string recordedKeyBag(const files::Folder& copy) {
  struct stat info {};
  std::error_code error;
  const auto bytes = files::readRegular(copy, kKeyBagName, info, error, 256);
  return bytes ? *bytes : std::string();
}

// The key bag of Manifest.plist's bytes, or nothing when they hold none.
std::optional<EncryptedManifest> manifestOf(const EncryptedPieces& pieces) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pieces.manifestBytes.data());
  auto parsed = parseEncryptedManifest(std::span<const std::uint8_t>(bytes, pieces.manifestBytes.size()),
                                       pieces.manifest.source);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

bool keyBagChangedSince(const files::Folder& copy, const std::optional<EncryptedManifest>& manifest) {
  const std::string recorded = recordedKeyBag(copy);
  if (recorded.empty()) return false;  // a copy made while the backup was unencrypted
  return !manifest || recorded != keyBagDigest(*manifest) + "\n";
}

BackupCopy copyOf(const files::Folder& copies, const std::string& name, const files::Folder& held) {
  const fs::path target = copies.path() / name;
  BackupCopy out;
  out.messages = target / "sms.db";
  if (holdsRegular(held, "AddressBook.sqlitedb")) out.addressBook = target / "AddressBook.sqlitedb";
  out.encrypted = true;
  return out;
}

// True when `keys` open the backup of `manifest` (derived from its key bag).
bool keysFit(const BackupKeys* keys, const std::optional<EncryptedManifest>& manifest) {
  return keys != nullptr && manifest && keys->derivedFrom(manifest->keyBag);
}

BackupCopy copyEncrypted(const files::Folder& deviceDir, const fs::path& cacheFolder, const BackupKeys* keys,
                         std::chrono::system_clock::time_point now) {
  const std::string prefix = copyPrefix(deviceDir.path());
  for (int attempt = 0;; ++attempt) {
    const EncryptedPieces pieces = openEncrypted(deviceDir);
    const std::string name = prefix + pieces.stamp();
    // Nothing is made in the cache until there is something to put there.
    std::optional<files::Folder> copies = openCopies(cacheFolder, false);
    std::error_code error;
    if (copies) {
      std::optional<files::Folder> held = holdCopy(*copies, name, error);
      if (!held && error != std::errc::no_such_file_or_directory) {
        throw cacheRefusal(copies->path() / name, cacheFolder, error);
      }
      if (held) {
        markUsed(*held, now);
        clearAway(*copies, prefix, name, now);
        return copyOf(*copies, name, *held);
      }
    }
    const std::optional<EncryptedManifest> manifest = manifestOf(pieces);
    if (!keysFit(keys, manifest)) {
      std::optional<std::pair<files::Folder, std::string>> older =
          copies ? newestCopy(*copies, prefix, name) : std::nullopt;
      if (!older) throw BackupError(deviceDir.path(), std::string(kEncryptedText), BackupError::Kind::needsPassword);
      markUsed(older->first, now);
      clearAway(*copies, prefix, older->second, now);
      BackupCopy out = copyOf(*copies, older->second, older->first);
      out.newerBackupNeedsPassword = true;
      out.keyBagChanged = keyBagChangedSince(older->first, manifest);
      return out;
    }
    if (!copies) copies = openCopies(cacheFolder, true);

    // Built aside and renamed into place, so a copy folder that exists is always complete.
    auto [scratch, scratchName] = makeScratch(*copies, cacheFolder);
    try {
      decryptInto(scratch, pieces, *keys, *manifest, cacheFolder);
    } catch (const BackupError&) {
      removeTree(*copies, scratchName);
      throw;
    }
    bool same = true;
    for (const Piece* piece : pieces.present()) same = same && unchanged(*piece);
    if (!same && attempt + 1 < kCopyAttempts) {
      // The backup changed while it was decrypted (a backup run in progress): measure again.
      removeTree(*copies, scratchName);
      continue;
    }
    if (const std::error_code failed = renameNoReplace(*copies, scratchName, name)) {
      removeTree(*copies, scratchName);
      // Another process made the same copy first; theirs serves, taken up on the next round.
      if ((failed == std::errc::file_exists || failed == std::errc::directory_not_empty) && attempt < kCopyRounds) {
        continue;
      }
      throw cacheRefusal(copies->path() / name, cacheFolder, failed);
    }
    // Handed out from now on: shared, so that other processes asking for it need not wait.
    (void)lock(scratch, LOCK_SH);
    markUsed(scratch, now);
    clearAway(*copies, prefix, name, now);
    return copyOf(*copies, name, scratch);
  }
}

}  // namespace

bool looksLikeBackup(const fs::path& folder) {
  if (isDevice(folder)) return true;
  try {
    return !deviceChildren(folder).empty();
  } catch (const BackupError&) {
    return false;
  }
}

fs::path deviceFolder(const fs::path& folder) {
  if (isDevice(folder)) return folder;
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
  return copy(folder, cacheFolder, nullptr, now);
}

PasswordNeed passwordNeed(const fs::path& folder, const fs::path& cacheFolder, const BackupKeys* keys) {
  const fs::path device = deviceFolder(folder);
  const files::Folder deviceDir = openDevice(device);
  if (!readsEncrypted(deviceDir)) return PasswordNeed::none;
  std::optional<EncryptedPieces> pieces;
  try {
    pieces = openEncrypted(deviceDir);
  } catch (const BackupError& error) {
    // No password mends a backup without its index; copy says so.
    if (error.kind == BackupError::Kind::noManifestDatabase) return PasswordNeed::none;
    throw;
  }
  const std::string prefix = copyPrefix(device);
  const std::optional<files::Folder> copies = openCopies(cacheFolder, false);
  std::error_code error;
  if (copies && holdCopy(*copies, prefix + pieces->stamp(), error)) return PasswordNeed::none;
  if (keysFit(keys, manifestOf(*pieces))) return PasswordNeed::none;
  if (copies && newestCopy(*copies, prefix, prefix + pieces->stamp())) return PasswordNeed::newerBackup;
  return PasswordNeed::required;
}

BackupKeys deriveKeys(const fs::path& folder, std::string_view password) {
  const fs::path device = deviceFolder(folder);
  const files::Folder deviceDir = openDevice(device);
  const fs::path path = device / kManifestName;
  if (!readsEncrypted(deviceDir)) {
    throw BackupError(device, "This iPhone backup is not encrypted: it needs no password.");
  }
  struct stat info {};
  std::error_code error;
  const auto bytes = files::readRegular(deviceDir, kManifestName, info, error, kMaxPlistBytes);
  if (!bytes) throw manifestError(path, error);
  const auto manifest = parseEncryptedManifest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), path);
  if (!manifest) {
    throw BackupError(path, "This iPhone backup is damaged: its Manifest.plist can't be read (" +
                                manifest.error().detail + ").");
  }
  auto keys = BackupKeys::derive(manifest.value().keyBag, password, path);
  if (keys) return std::move(keys.value());
  switch (keys.error().kind) {
    case DecryptionError::Kind::wrongPassword:
      throw BackupError(path, std::string(kWrongPasswordText), BackupError::Kind::wrongPassword);
    case DecryptionError::Kind::corrupt:
      throw BackupError(path, "This iPhone backup is damaged: its key bag can't be read (" + keys.error().detail + ").");
    default: throw BackupError(path, "Can't open this backup's key bag: " + keys.error().detail + ".");
  }
}

BackupCopy copy(const fs::path& folder, const fs::path& cacheFolder, const BackupKeys* keys,
                std::chrono::system_clock::time_point now) {
  const fs::path device = deviceFolder(folder);
  const files::Folder deviceDir = openDevice(device);
  if (readsEncrypted(deviceDir)) return copyEncrypted(deviceDir, cacheFolder, keys, now);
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

  const std::string prefix = copyPrefix(device);
  std::error_code error;
  const std::optional<files::Folder> copies = openCopies(cacheFolder, true);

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
