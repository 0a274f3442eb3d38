// The private copy of an encrypted iPhone backup: decrypted once with the keys, used without them
// while the backup is unchanged, kept when a newer backup waits for its password, and never made
// of a backup that does not decrypt.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_decryption.h"
#include "backup/backup_keybag.h"
#include "backup/iphone_backup.h"
#include "platform/files.h"
#include "sample/backup_builder.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/temp_dir.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using backup::BackupKeys;
using backup::PasswordNeed;
using testing::BackupEncryption;
using testing::EncryptedFileOptions;
using Kind = BackupError::Kind;

constexpr const char* kPassword = "open sesame";
constexpr const char* kHome = "HomeDomain";
constexpr const char* kSms = "Library/SMS/sms.db";
constexpr const char* kWal = "Library/SMS/sms.db-wal";
constexpr const char* kBook = "Library/AddressBook/AddressBook.sqlitedb";
constexpr const char* kWalOnly = "only in the write-ahead log";
constexpr const char* kUdid = "00008110-000A1B2C3D4E5F60";

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// A Messages database whose newest row (`newest`) is only in its -wal, and an address book, as
// files in `folder`: sms.db, sms.db-wal (copied while the writer still had them open) and
// AddressBook.sqlitedb.
void writeSources(const fs::path& folder, const std::string& newest) {
  fs::create_directories(folder / "live");
  sqlite3* db = nullptr;
  sqlite3_open((folder / "live" / "sms.db").c_str(), &db);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)");
  for (int i = 0; i < 100; ++i) exec(db, "INSERT INTO message (text) VALUES ('older message " + std::to_string(i) + "')");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  exec(db, "PRAGMA wal_autocheckpoint=0");
  exec(db, "INSERT INTO message (text) VALUES ('" + newest + "')");
  fs::copy_file(folder / "live" / "sms.db", folder / "sms.db", fs::copy_options::overwrite_existing);
  fs::copy_file(folder / "live" / "sms.db-wal", folder / "sms.db-wal", fs::copy_options::overwrite_existing);
  testing::writeAddressBook(folder / "AddressBook.sqlitedb",
                            {{"Ada", "Lovelace", std::nullopt, {"+44 20 7946 0001"}, {"ada@example.org"}}});
}

std::vector<std::pair<std::string, std::string>> neededFiles() {
  return {{kSms, "sms.db"}, {kWal, "sms.db-wal"}, {kBook, "AddressBook.sqlitedb"}};
}

// An encrypted backup (built by the sample writer, small counts) at `device` from the files in
// `sources`; each file's stored path by its path on the phone.
std::map<std::string, fs::path> writeEncrypted(const fs::path& device, const fs::path& sources,
                                               BackupEncryption encryption = {kPassword, 10, 40},
                                               std::map<std::string, EncryptedFileOptions> options = {}) {
  testing::EncryptedBackupBuilder builder(device, std::move(encryption));
  builder.folder(kHome, "Library/SMS");
  std::map<std::string, fs::path> stored;
  for (const auto& [relativePath, name] : neededFiles()) {
    stored[relativePath] = builder.store(kHome, relativePath, sources / name, options[relativePath]).path;
  }
  builder.finish();
  return stored;
}

// An encrypted backup and its unencrypted twin holding the same files.
struct Backups {
  testing::TempDir dir;
  fs::path sources = dir.path() / "sources";
  fs::path device = dir.path() / "Backups" / kUdid;
  fs::path twin = dir.path() / "Twin" / kUdid;
  fs::path cache = dir.path() / "cache" / "VantoriSync";
  std::map<std::string, fs::path> stored;

  explicit Backups(BackupEncryption encryption = {kPassword, 10, 40},
                   std::map<std::string, EncryptedFileOptions> options = {}) {
    writeSources(sources, kWalOnly);
    stored = writeEncrypted(device, sources, std::move(encryption), std::move(options));
    testing::BackupBuilder plain(twin);
    for (const auto& [relativePath, name] : neededFiles()) plain.store(kHome, relativePath, sources / name);
  }

  BackupKeys keys(const std::string& password = kPassword) const { return backup::deriveKeys(device, password); }

  // A new backup run of the phone: the device folder replaced whole, with a new key bag, holding
  // `newest` as its newest message.
  void backUpAgain(const std::string& newest) const {
    const fs::path fresh = dir.path() / "sources-again";
    writeSources(fresh, newest);
    const fs::path staged = dir.path() / "staged" / kUdid;
    writeEncrypted(staged, fresh);
    fs::remove_all(device);
    fs::rename(staged, device);
  }
};

// The newest message of the database `source` with its -wal, read from a scratch copy so that
// nothing (no -shm) appears in the cache.
std::string newestMessage(const fs::path& source) {
  const testing::TempDir scratch;
  const fs::path database = scratch.path() / "sms.db";
  fs::copy_file(source, database);
  if (fs::exists(source.string() + "-wal")) fs::copy_file(source.string() + "-wal", database.string() + "-wal");
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT text FROM message ORDER BY ROWID DESC LIMIT 1", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string text =
      sqlite3_step(statement) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) : "";
  sqlite3_finalize(statement);
  return text;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

int modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The error `action` throws; kind other and "(no error)" when it throws none.
BackupError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const BackupError& error) {
    return error;
  }
  return BackupError({}, "(no error)");
}

TEST(EncryptedBackupCopy, holdsTheDecryptedBytesOfTheUnencryptedTwinAndNothingElse) {
  struct Case {
    const char* label;
    BackupEncryption encryption;
  };
  const std::vector<Case> cases = {
      {"padded Manifest.db, SHA-256 step", {kPassword, 10, 40}},
      {"unpadded Manifest.db, SHA-1 step alone", {kPassword, 10, std::nullopt, {1, 2, 3, 4}, 4, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backups backups(c.encryption);
    const auto before = testing::folderDigest(backups.dir.path() / "Backups");
    const BackupKeys keys = backups.keys();

    const BackupCopy copy = backup::copy(backups.device.parent_path(), backups.cache, &keys);

    EXPECT_TRUE(copy.encrypted);
    EXPECT_FALSE(copy.newerBackupNeedsPassword);
    const fs::path folder = copy.messages.parent_path();
    EXPECT_EQ(folder.parent_path(), backups.cache / "backups");
    ASSERT_TRUE(copy.addressBook);
    EXPECT_EQ(*copy.addressBook, folder / "AddressBook.sqlitedb");
    for (const auto& [relativePath, name] : neededFiles()) {
      SCOPED_TRACE(name);
      const std::string expected = readBytes(*backup::storedFile(backups.twin, kHome, relativePath));
      EXPECT_FALSE(expected.empty());
      EXPECT_TRUE(readBytes(folder / name) == expected);
      EXPECT_EQ(modeOf(folder / name), 0600);
    }
    // The decrypted index (every file of the phone) is not kept; the key bag's identity is.
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"AddressBook.sqlitedb", "keybag", "sms.db", "sms.db-wal"}));
    EXPECT_EQ(newestMessage(copy.messages), kWalOnly);
    EXPECT_EQ(modeOf(folder / "keybag"), 0600);
    EXPECT_EQ(readBytes(folder / "keybag").size(), 65u);  // SHA-256 in hex, a line
    for (const fs::path& each : {backups.cache, backups.cache / "backups", folder}) EXPECT_EQ(modeOf(each), 0700) << each;
    EXPECT_EQ(namesIn(backups.cache / "backups"), std::set<std::string>{folder.filename().string()});
    EXPECT_EQ(testing::folderDigest(backups.dir.path() / "Backups"), before);  // nothing written into the backup
  }
}

TEST(EncryptedBackupCopy, anUnchangedBackupIsReadFromItsCopyWithoutKeysOrDecryption) {
  const Backups backups;
  const BackupKeys keys = backups.keys();
  EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache), PasswordNeed::required);
  EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache, &keys), PasswordNeed::none);
  const BackupCopy first = backup::copy(backups.device, backups.cache, &keys);
  const ino_t made = inodeOf(first.messages);

  EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache), PasswordNeed::none);
  // A later run without the password, through either folder, and one with keys: the same files,
  // not decrypted again.
  for (const BackupKeys* given : {static_cast<const BackupKeys*>(nullptr), &keys}) {
    for (const fs::path& chosen : {backups.device, backups.device.parent_path()}) {
      SCOPED_TRACE(chosen.string() + (given ? " with keys" : " without keys"));
      const BackupCopy again = backup::copy(chosen, backups.cache, given);
      EXPECT_EQ(again, first);
      EXPECT_EQ(inodeOf(again.messages), made);
    }
  }
  // The plain overload reads it the same way.
  EXPECT_EQ(backup::copy(backups.device, backups.cache), first);
}

TEST(EncryptedBackupCopy, aChangedBackupWithoutItsKeysKeepsTheOldCopyAndSaysSo) {
  const Backups backups;
  const BackupKeys oldKeys = backups.keys();
  // Each run a second later than the one before: the copy used last is the one kept in use.
  auto now = std::chrono::system_clock::now();
  const auto tick = [&now] { return now += std::chrono::seconds(1); };
  const BackupCopy first = backup::copy(backups.device, backups.cache, &oldKeys, tick());

  // The same key bag, a stored file rewritten (a WAL that grew): the old keys open the new copy.
  const fs::path wal = backups.stored.at(kWal);
  fs::last_write_time(wal, fs::last_write_time(wal) + std::chrono::seconds(5));
  const BackupCopy kept = backup::copy(backups.device, backups.cache, nullptr, tick());
  EXPECT_EQ(kept.messages, first.messages);
  EXPECT_TRUE(kept.newerBackupNeedsPassword);
  EXPECT_FALSE(kept.keyBagChanged);
  EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache), PasswordNeed::newerBackup);
  const BackupCopy current = backup::copy(backups.device, backups.cache, &oldKeys, tick());
  EXPECT_NE(current.messages, first.messages);
  EXPECT_FALSE(current.newerBackupNeedsPassword);
  EXPECT_EQ(backup::copy(backups.device, backups.cache, nullptr, tick()), current);

  // A new backup run with a new key bag: without keys for it the copy at hand stays in use.
  backups.backUpAgain("after the new backup");
  for (const BackupKeys* given : {static_cast<const BackupKeys*>(nullptr), &oldKeys}) {
    SCOPED_TRACE(given ? "keys of the old key bag" : "no keys");
    const BackupCopy old = backup::copy(backups.device, backups.cache, given, tick());
    EXPECT_EQ(old.messages, current.messages);
    EXPECT_TRUE(old.newerBackupNeedsPassword);
    EXPECT_TRUE(old.keyBagChanged);
    EXPECT_EQ(newestMessage(old.messages), kWalOnly);
    EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache, given), PasswordNeed::newerBackup);
  }
  const BackupKeys newKeys = backups.keys();
  EXPECT_EQ(backup::passwordNeed(backups.device, backups.cache, &newKeys), PasswordNeed::none);
  const BackupCopy fresh = backup::copy(backups.device, backups.cache, &newKeys, tick());
  EXPECT_FALSE(fresh.newerBackupNeedsPassword);
  EXPECT_EQ(newestMessage(fresh.messages), "after the new backup");
  EXPECT_EQ(backup::copy(backups.device, backups.cache, nullptr, tick()), fresh);
  // The copies it replaced go once no process can still be opening them.
  backup::copy(backups.device, backups.cache, nullptr, now + backup::kReplacedCopyAge + std::chrono::minutes(1));
  EXPECT_EQ(namesIn(backups.cache / "backups"), std::set<std::string>{fresh.messages.parent_path().filename().string()});
}

TEST(EncryptedBackupCopy, withoutKeysOrACopyItNeedsThePasswordAndWritesNothing) {
  const Backups backups;
  const auto before = testing::folderDigest(backups.dir.path());
  const BackupError error = errorOf([&] { backup::copy(backups.device.parent_path(), backups.cache); });
  EXPECT_EQ(error.kind, Kind::needsPassword);
  EXPECT_EQ(error.path, backups.device);
  EXPECT_EQ(error.cause, backup::kEncryptedText);
  EXPECT_EQ(testing::folderDigest(backups.dir.path()), before);
  EXPECT_FALSE(fs::exists(backups.cache));
}

// Each way a backup fails to decrypt gives its kind and path; no copy of it is made, so the next
// run without keys still asks for the password rather than reading a broken copy.
TEST(EncryptedBackupCopy, eachFaultGivesItsKindAndPathAndLeavesNoCopy) {
  using Damage = std::function<void(const Backups&)>;
  const auto cut = [](const char* relativePath, std::uintmax_t bytes) -> Damage {
    return [=](const Backups& b) {
      const fs::path path = b.stored.at(relativePath);
      fs::resize_file(path, fs::file_size(path) - bytes);
    };
  };
  struct Case {
    const char* label;
    Kind kind;
    std::function<fs::path(const Backups&)> path;
    Damage damage = {};
    std::map<std::string, EncryptedFileOptions> options = {};
  };
  const auto stored = [](const char* relativePath) {
    return [=](const Backups& b) { return b.stored.at(relativePath); };
  };
  const auto index = [](const Backups& b) { return b.device / "Manifest.db"; };
  const std::vector<Case> cases = {
      {"no Manifest.db", Kind::noManifestDatabase, index, [](const Backups& b) { fs::remove(b.device / "Manifest.db"); }},
      {"Manifest.db damaged", Kind::manifestUndecryptable, index,
       [](const Backups& b) {
         std::string bytes = readBytes(b.device / "Manifest.db");
         for (std::size_t i = 0; i < 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
         writeBytes(b.device / "Manifest.db", bytes);
       }},
      {"sms.db cut short", Kind::sizeMismatch, stored(kSms), cut(kSms, 16)},
      {"sms.db-wal cut short", Kind::sizeMismatch, stored(kWal), cut(kWal, 1)},
      {"sms.db under a class the key bag lacks", Kind::missingClassKey, stored(kSms), {}, {{kSms, {12}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backups backups({kPassword, 10, 40}, c.options);
    const BackupKeys keys = backups.keys();
    if (c.damage) c.damage(backups);
    const auto before = testing::folderDigest(backups.dir.path() / "Backups");

    const BackupError error = errorOf([&] { backup::copy(backups.device, backups.cache, &keys); });
    EXPECT_EQ(error.kind, c.kind) << error.cause;
    EXPECT_EQ(error.path, c.path(backups)) << error.cause;
    EXPECT_TRUE(namesIn(backups.cache / "backups").empty());  // no copy, no scratch folder left
    EXPECT_EQ(testing::folderDigest(backups.dir.path() / "Backups"), before);
    // Found the same way the next time, also without keys when it is no password's fault.
    const BackupError next = errorOf([&] { backup::copy(backups.device, backups.cache); });
    EXPECT_EQ(next.kind, c.kind == Kind::noManifestDatabase ? Kind::noManifestDatabase : Kind::needsPassword);
  }
}

TEST(EncryptedBackupCopy, theFaultsSayWhatIsWrongInWords) {
  struct Case {
    const char* label;
    std::function<void(const Backups&)> damage;
    std::map<std::string, EncryptedFileOptions> options;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no Manifest.db", [](const Backups& b) { fs::remove(b.device / "Manifest.db"); }, {},
       "This encrypted iPhone backup is incomplete: it holds no Manifest.db."},
      {"sms.db cut by a block",
       [](const Backups& b) { fs::resize_file(b.stored.at(kSms), fs::file_size(b.stored.at(kSms)) - 16); },
       {},
       "This iPhone backup is damaged: the stored file of Library/SMS/sms.db does not decrypt to its recorded size"},
      {"sms.db under class 12", {}, {{kSms, {12}}},
       "This iPhone backup can't be decrypted: the key bag carries no key of protection class 12, which the stored "
       "file of Library/SMS/sms.db needs."},
      {"sms.db missing", [](const Backups& b) { fs::remove(b.stored.at(kSms)); }, {},
       "This iPhone backup is incomplete: the stored file of Library/SMS/sms.db is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backups backups({kPassword, 10, 40}, c.options);
    const BackupKeys keys = backups.keys();
    if (c.damage) c.damage(backups);
    EXPECT_TRUE(errorOf([&] { backup::copy(backups.device, backups.cache, &keys); }).cause.starts_with(c.cause))
        << errorOf([&] { backup::copy(backups.device, backups.cache, &keys); }).cause;
  }
}

TEST(EncryptedBackupCopy, anAddressBookThatDoesNotDecryptIsLeftOut) {
  struct Case {
    const char* label;
    std::function<void(const Backups&)> damage;
    std::map<std::string, EncryptedFileOptions> options;
  };
  const std::vector<Case> cases = {
      {"cut short", [](const Backups& b) { fs::resize_file(b.stored.at(kBook), fs::file_size(b.stored.at(kBook)) - 16); },
       {}},
      {"missing", [](const Backups& b) { fs::remove(b.stored.at(kBook)); }, {}},
      {"a link to another file",
       [](const Backups& b) {
         fs::remove(b.stored.at(kBook));
         fs::create_symlink(b.stored.at(kSms), b.stored.at(kBook));
       },
       {}},
      {"under a class the key bag lacks", {}, {{kBook, {12}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backups backups({kPassword, 10, 40}, c.options);
    const BackupKeys keys = backups.keys();
    if (c.damage) c.damage(backups);
    const BackupCopy copy = backup::copy(backups.device, backups.cache, &keys);
    EXPECT_EQ(copy.addressBook, std::nullopt);
    EXPECT_EQ(newestMessage(copy.messages), kWalOnly);
    EXPECT_FALSE(fs::exists(copy.messages.parent_path() / "AddressBook.sqlitedb"));
    // And read so again from the copy, without keys.
    EXPECT_EQ(backup::copy(backups.device, backups.cache), copy);
  }
}

// A stored file of the Messages database that is a link (to any readable file) is never decrypted,
// as in an unencrypted backup: nothing of it reaches the cache.
TEST(EncryptedBackupCopy, aStoredFileThatIsALinkIsRefused) {
  for (const char* relativePath : {kSms, kWal}) {
    SCOPED_TRACE(relativePath);
    const Backups backups;
    const BackupKeys keys = backups.keys();
    const fs::path path = backups.stored.at(relativePath);
    const fs::path elsewhere = backups.dir.path() / "elsewhere";
    fs::rename(path, elsewhere);
    fs::create_symlink(elsewhere, path);
    EXPECT_EQ(errorOf([&] { backup::copy(backups.device, backups.cache, &keys); }).cause,
              std::string("This iPhone backup is damaged: the stored file of ") + relativePath +
                  " is not a regular file.");
    EXPECT_TRUE(namesIn(backups.cache / "backups").empty());
  }
}

TEST(EncryptedBackupCopy, anEncryptedBackupWithoutItsIndexIsStillABackup) {
  const Backups backups;
  fs::remove(backups.device / "Manifest.db");
  for (const fs::path& given : {backups.device, backups.device.parent_path()}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(backup::looksLikeBackup(given));
    EXPECT_EQ(backup::deviceFolder(given), backups.device);
    const BackupKeys keys = backups.keys();
    for (const BackupKeys* given_keys : {static_cast<const BackupKeys*>(nullptr), &keys}) {
      const BackupError error = errorOf([&] { backup::copy(given, backups.cache, given_keys); });
      EXPECT_EQ(error.kind, Kind::noManifestDatabase);
      EXPECT_EQ(error.path, backups.device / "Manifest.db");
    }
    // No password mends it.
    EXPECT_EQ(backup::passwordNeed(given, backups.cache), PasswordNeed::none);
  }
  // An unencrypted folder without Manifest.db is no backup at all.
  fs::remove(backups.twin / "Manifest.db");
  EXPECT_FALSE(backup::looksLikeBackup(backups.twin));
  EXPECT_EQ(errorOf([&] { backup::deviceFolder(backups.twin); }).cause,
            "This folder is not an iPhone backup: it holds no Manifest.db.");
}

TEST(EncryptedBackupKeys, comeFromThePasswordOrSayItIsWrong) {
  const Backups backups;
  const BackupKeys keys = backups.keys();
  const auto manifest = backup::readEncryptedManifest(backups.device);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(keys.derivedFrom(manifest.value().keyBag));

  const BackupError wrong = errorOf([&] { backups.keys("open sesame!"); });
  EXPECT_EQ(wrong.kind, Kind::wrongPassword);
  EXPECT_EQ(wrong.path, backups.device / "Manifest.plist");
  EXPECT_EQ(wrong.cause, "That password does not open this backup.");
  EXPECT_FALSE(fs::exists(backups.cache));

  EXPECT_EQ(errorOf([&] { backup::deriveKeys(backups.twin, kPassword); }).cause,
            "This iPhone backup is not encrypted: it needs no password.");
}

TEST(EncryptedBackupCopy, anUnencryptedBackupNeedsNoPassword) {
  const Backups backups;
  EXPECT_EQ(backup::passwordNeed(backups.twin, backups.cache), PasswordNeed::none);
  const BackupCopy copy = backup::copy(backups.twin, backups.cache, nullptr);
  EXPECT_FALSE(copy.encrypted);
  EXPECT_EQ(newestMessage(copy.messages), kWalOnly);
}

// Several threads (each its own open files and locks) decrypting the same backup at once end with
// one complete copy between them.
TEST(EncryptedBackupCopy, concurrentDecryptionsEndWithOneCompleteCopy) {
  const Backups backups;
  const BackupKeys keys = backups.keys();
  std::vector<BackupCopy> copies(4);
  std::vector<std::string> failures(copies.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          copies[i] = backup::copy(backups.device, backups.cache, &keys);
        } catch (const BackupError& error) {
          failures[i] = error.cause;
        }
      });
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(copies[i], copies[0]);
  }
  EXPECT_EQ(newestMessage(copies[0].messages), kWalOnly);
  EXPECT_EQ(namesIn(backups.cache / "backups"), std::set<std::string>{copies[0].messages.parent_path().filename().string()});
}

}  // namespace
}  // namespace vantori
