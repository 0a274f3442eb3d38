/*
 * Checks that a backup folder's Messages database is found through its index, copied into a
 * private cache, and refused with an exact cause when something is wrong. Tests build a fresh
 * Backup in a temporary folder, alter files on disk, then call backup::copy or one of the lookups
 * and compare paths, contents or the BackupError they get. Digests of whole folders taken before
 * and after show that nothing else was written. Cases that could block or fill memory run in a
 * child process, whose file changes the parent can still see. Ages are tested by passing a time to
 * backup::copy, so no test waits.
 */
#include "backup/iphone_backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "sample/backup_builder.h"
#include "sample/temp_dir.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// The ID is the SHA-1 of "HomeDomain-Library/SMS/sms.db". Both IDs are written out as literals so
// that the builder and the lookup are measured against fixed values and not only against each
// other.
constexpr const char* kSmsID = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
constexpr const char* kAddressBookID = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";

// Creates missing parent folders and replaces the whole file, so a shorter text leaves no tail of
// the old one. The stream is a temporary: it is flushed and closed at the end of the statement,
// before any later read.
void writeText(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Turns a refusal into a string that EXPECT_EQ can compare. Only BackupError is caught; any other
// exception passes through to the caller. An action that throws nothing gives "(no error)", which
// equals none of the expected causes and so shows up plainly in a failure.
std::string cause(const std::function<void()>& action) {
  try {
    action();
  } catch (const BackupError& error) {
    return error.cause;
  }
  return "(no error)";
}

// A device folder whose sms.db, sms.db-wal and address book hold the given texts.
struct Backup {
  testing::TempDir dir;
  fs::path device = dir.path() / "Backups" / "00008110-000A1B2C3D4E5F60";
  // Named here but not created. Tests of refused backups depend on that: if this folder exists
  // afterwards, the copy had begun writing before it refused.
  fs::path cache = dir.path() / "cache" / "VantoriSync";

  // With `messages` false both the database and its WAL are left out, but the folder row and the
  // AppDomain row with the same path stay. The "no Messages database" case therefore also fails if
  // the lookup matches by path alone.
  explicit Backup(bool encrypted = false, bool messages = true) : builder(device, encrypted) {
    const fs::path scratch = dir.path() / "scratch";
    // The contents are plain words, not real databases, since the tests only compare bytes. Each
    // text differs from the others, so a mix-up shows: "names" in a copied sms.db would mean the
    // AppDomain row was taken.
    writeText(scratch / "sms.db", "messages");
    writeText(scratch / "sms.db-wal", "newest");
    writeText(scratch / "book", "names");
    // Adds an index row for a folder, which has no stored file behind it; storedFile must give
    // nothing for it.
    builder.folder("HomeDomain", "Library/SMS");
    if (messages) {
      builder.store("HomeDomain", "Library/SMS/sms.db", scratch / "sms.db");
      builder.store("HomeDomain", "Library/SMS/sms.db-wal", scratch / "sms.db-wal");
    }
    builder.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", scratch / "book");
    // The same path in another domain is not the Messages database.
    builder.store("AppDomain-com.example", "Library/SMS/sms.db", scratch / "book");
  }

  // Declared after `device` because members are initialised in declaration order and the
  // constructor passes `device` on. `dir` comes first, so it is also destroyed last, after the
  // builder that works inside it.
  testing::BackupBuilder builder;
};

TEST(PListReader, readsABooleanFromBinaryAndXmlAndNothingFromOtherBytes) {
  // Built as encrypted so that the expected value is true; a reader that fell back to false would
  // not pass.
  const Backup backup(true);
  const auto binary = files::readAll(backup.device / "Manifest.plist");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->substr(0, 8), "bplist00");
  // The result has three states: true, false, or nothing. A key with a value of another type and a
  // missing key both give nothing, so neither can be taken for "not encrypted".
  EXPECT_EQ(plist::topLevelBoolean(*binary, "IsEncrypted"), true);
  EXPECT_EQ(plist::topLevelBoolean(*binary, "Version"), std::nullopt);  // a string
  EXPECT_EQ(plist::topLevelBoolean(*binary, "Missing"), std::nullopt);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key><false/>"
      "</dict></plist>\n";
  EXPECT_EQ(plist::topLevelBoolean(xml, "IsEncrypted"), false);
  // Four ways to have no answer: no bytes, plain text, the binary header followed by only two
  // bytes, and well-formed XML whose top level is an array and so has no keys.
  for (const std::string& bytes : {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10),
                                  std::string("<plist><array><true/></array></plist>")}) {
    EXPECT_EQ(plist::topLevelBoolean(bytes, "IsEncrypted"), std::nullopt) << bytes;
  }
}

// Pins the builder's naming to known IDs. Without it, the other tests would only show that the
// builder and the reader agree with each other.
TEST(IPhoneBackup, fileIDsAreTheSha1OfDomainAndPath) {
  EXPECT_EQ(testing::BackupBuilder::fileID("HomeDomain", "Library/SMS/sms.db"), kSmsID);
  EXPECT_EQ(testing::BackupBuilder::fileID("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"), kAddressBookID);
}

TEST(IPhoneBackup, deviceFolderIsTheFolderItselfOrItsOnlyDevice) {
  const Backup backup;
  // Both accepted choices give the same device folder: the device itself, and the folder directly
  // above it when that holds one device. The search goes no deeper, so the temporary folder two
  // levels up is refused.
  EXPECT_EQ(backup::deviceFolder(backup.device), backup.device);
  EXPECT_EQ(backup::deviceFolder(backup.device.parent_path()), backup.device);
  EXPECT_TRUE(backup::looksLikeBackup(backup.device));
  EXPECT_TRUE(backup::looksLikeBackup(backup.device.parent_path()));
  EXPECT_FALSE(backup::looksLikeBackup(backup.dir.path()));

  // For the folder where looksLikeBackup just answered false, deviceFolder throws.
  EXPECT_EQ(cause([&] { backup::deviceFolder(backup.dir.path()); }),
            "This folder is not an iPhone backup: it holds no Manifest.db.");
  // Constructing the builder is enough to make a second device folder; no file has to be stored.
  // The order in which a directory is listed is unspecified, so the exact text below needs the
  // names in a fixed order, here ascending.
  const testing::BackupBuilder second(backup.device.parent_path() / "0000AAAA-SECOND");
  EXPECT_EQ(cause([&] { backup::deviceFolder(backup.device.parent_path()); }),
            "This folder holds several iPhone backups (00008110-000A1B2C3D4E5F60, 0000AAAA-SECOND); choose one of "
            "them.");
}

TEST(IPhoneBackup, storedFilesComeFromTheIndexByDomainAndPath) {
  const Backup backup;
  // A stored file lies in a subfolder named after the first two characters of its ID: here
  // 3d/3d0d7e5f… below the device folder.
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"),
            backup.device / std::string(kSmsID).substr(0, 2) / kSmsID);
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS"), std::nullopt);  // a folder row
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS/other.db"), std::nullopt);
}

TEST(IPhoneBackup, anIndexNamingAPathOutsideTheBackupIsRefused) {
  const Backup backup;
  {
    sqlite3* db = nullptr;
    // The index is edited directly through SQLite to give the row an ID that is not a hash. The
    // domain belongs in the condition because the AppDomain row has the same relativePath.
    ASSERT_EQ(sqlite3_open((backup.device / "Manifest.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE Files SET fileID = '../../../../etc/passwd' WHERE relativePath = "
                               "'Library/SMS/sms.db' AND domain = 'HomeDomain'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // An absent row gives nothing, but a row with an unusable ID throws, so damage is not mistaken
  // for a missing file. Placed like other IDs, this one would go in a subfolder named "..", its
  // first two characters, and lead out of the device folder.
  EXPECT_EQ(cause([&] { backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"); }),
            "This iPhone backup is damaged: its index names no valid file for Library/SMS/sms.db.");
}

TEST(IPhoneBackup, copyHoldsTheMessagesDatabaseItsWalAndTheAddressBook) {
  const Backup backup;
  // Covers the whole Backups folder and not just the stored files, because opening a SQLite
  // database can leave -wal or -shm files beside it.
  const auto before = testing::folderDigest(backup.dir.path() / "Backups");

  const BackupCopy copy = backup::copy(backup.device.parent_path(), backup.cache);

  EXPECT_EQ(copy.messages.filename(), "sms.db");
  EXPECT_EQ(files::readAll(copy.messages), "messages");
  // In the backup the WAL has an unrelated hash for a name. In the copy it must sit beside the
  // database as sms.db-wal, because SQLite finds a WAL by adding "-wal" to the database's own
  // name; under another name the newest messages would be ignored.
  EXPECT_EQ(files::readAll(copy.messages.string() + "-wal"), "newest");
  ASSERT_TRUE(copy.addressBook);
  EXPECT_EQ(files::readAll(*copy.addressBook), "names");
  // The layout is cache/backups/<one folder per copy>/sms.db, so three steps up from the database
  // lead back to the cache folder.
  EXPECT_EQ(copy.messages.parent_path().parent_path().parent_path(), backup.cache);
  // All three levels must be closed to other users, not just the innermost. The mask 0777 drops
  // the file type bits from st_mode before the comparison.
  for (const fs::path& folder : {backup.cache, backup.cache / "backups", copy.messages.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Not a byte of the backup changed, and nothing was added beside it.
  EXPECT_EQ(testing::folderDigest(backup.dir.path() / "Backups"), before);
}

TEST(IPhoneBackup, copyIsMadeAgainOnlyWhenTheBackupsFilesChange) {
  const Backup backup;
  const BackupCopy first = backup::copy(backup.device, backup.cache);
  struct stat firstInfo {};
  ASSERT_EQ(::stat(first.messages.c_str(), &firstInfo), 0);

  const BackupCopy again = backup::copy(backup.device, backup.cache);
  struct stat againInfo {};
  ASSERT_EQ(::stat(again.messages.c_str(), &againInfo), 0);
  EXPECT_EQ(again, first);
  // Equal paths alone would not prove reuse, since a file written again could have the same path.
  // The inode number shows that the file itself was left in place.
  EXPECT_EQ(againInfo.st_ino, firstInfo.st_ino);  // the same file, not a new copy

  // A new backup run rewrites the WAL: the next copy holds it. The old copy stays while a process
  // that was handed it moments ago may still be opening it, and is gone once that time is over.
  const fs::path wal = *backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db-wal");
  // Only the WAL changes and sms.db stays as it was, so deciding by the database alone would hand
  // out the stale copy. The text grows from 6 to 11 bytes, so the change shows in the size as well
  // as in the modification time.
  writeText(wal, "newer still");
  // Taken once and passed in, so that the later call can be placed exactly one minute past
  // kReplacedCopyAge. The first copy must survive the call at `now` and be gone after the later
  // one.
  const auto now = std::chrono::system_clock::now();
  const BackupCopy fresh = backup::copy(backup.device, backup.cache, now);
  EXPECT_NE(fresh.messages, first.messages);
  EXPECT_EQ(files::readAll(fresh.messages.string() + "-wal"), "newer still");
  EXPECT_EQ(files::readAll(first.messages), "messages");
  // This call finds nothing changed and returns the same copy, yet the replaced one goes: cleanup
  // runs on reuse too, not only when a copy is made.
  EXPECT_EQ(backup::copy(backup.device, backup.cache, now + backup::kReplacedCopyAge + std::chrono::minutes(1)),
            fresh);
  EXPECT_FALSE(fs::exists(first.messages.parent_path()));
  int copies = 0;
  // Counts every entry, so a scratch folder left behind would also make the total more than one.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(backup.cache / "backups")) ++copies;
  EXPECT_EQ(copies, 1);
}

TEST(IPhoneBackup, refusalsNameTheirCauseAndWriteNothing) {
  struct Case {
    const char* label;
    bool encrypted;
    bool messages;
    const char* cause;
  };
  // In the first case the messages are present, so the encryption flag alone causes the refusal.
  // In the second the backup is readable and only the HomeDomain rows are absent.
  const Case cases[] = {
      {"encrypted", true, true,
       "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and choose it "
       "again."},
      {"no Messages database", false, false, "This iPhone backup holds no Messages database (Library/SMS/sms.db)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup(c.encrypted, c.messages);
    // Taken over the whole temporary folder, unlike a digest of Backups alone, so a cache folder
    // created before the refusal would be noticed.
    const auto before = testing::folderDigest(backup.dir.path());
    EXPECT_EQ(cause([&] { backup::copy(backup.device.parent_path(), backup.cache); }), c.cause);
    EXPECT_EQ(testing::folderDigest(backup.dir.path()), before);
  }
}

TEST(IPhoneBackup, aStoredFileMissingFromTheFolderIsAnIncompleteBackup) {
  const Backup backup;
  // Removes the file but keeps its index row. That is what separates "incomplete" from "holds no
  // Messages database", where the row itself is absent.
  fs::remove(*backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"));
  EXPECT_EQ(cause([&] { backup::copy(backup.device, backup.cache); }),
            "This iPhone backup is incomplete: the stored file of Library/SMS/sms.db is missing.");
  EXPECT_FALSE(fs::exists(backup.cache));
}

TEST(IPhoneBackup, aBackupWithoutAnAddressBookStillGivesItsMessages) {
  const Backup backup;
  // The address book is optional: the same loss that stops the copy for sms.db only leaves
  // addressBook empty here.
  fs::remove(*backup::storedFile(backup.device, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"));
  const BackupCopy copy = backup::copy(backup.device, backup.cache);
  EXPECT_EQ(files::readAll(copy.messages), "messages");
  EXPECT_EQ(copy.addressBook, std::nullopt);
}

using Days = std::chrono::duration<int, std::ratio<86400>>;

// The names in a folder, sorted; empty when it does not exist.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code forms keep a missing folder from throwing: the error is set and the loop ends
  // before its first step, leaving the set empty.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// True when some file below `folder` holds `bytes`.
bool anyFileHolds(const fs::path& folder, const std::string& bytes) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Compares whole contents, so text embedded in a longer file is not found. That suits these
    // tests, where an unwanted copy would hold the complete planted file.
    if (it->is_regular_file() && files::readAll(it->path()) == bytes) return true;
  }
  return false;
}

// What `action` throws, from a child process that a hang cannot outlive (it ends itself after 10
// seconds, then reports abnormally), and whether its peak memory grew by less than 64 MiB.
std::string causeInBoundedChild(const std::function<void()>& action) {
  // The child keeps both limits away from the test process: SIGALRM ends a process by default, and
  // peak memory belongs to the whole process and never falls, so earlier tests could hide the
  // growth being measured.
  return testing::inChild([&] {
    ::alarm(10);
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const std::string text = cause(action);
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss counts KiB, so the limit of 64 * 1024 below is 64 MiB.
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    // Growth at or over the limit is added to the text, which makes the caller's comparison fail
    // and print the amount. Growth of 70000 KiB adds " (memory grew by 70000 KiB)"; growth of
    // 65535 KiB adds nothing.
    return text + (grownKiB < 64 * 1024 ? "" : " (memory grew by " + std::to_string(grownKiB) + " KiB)");
  });
}

// A Manifest.plist that is no small regular file is refused at once: never waited on, never read
// through a link, never read whole when it is huge.
TEST(IPhoneBackup, aManifestPlistThatIsNoSmallRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* label;
    // Puts something else at the path the test has just cleared. These lambdas return void because
    // ASSERT_EQ needs that; a failed assertion leaves only the lambda, not the test.
    std::function<void(const fs::path& manifest, const fs::path& scratch)> plant;
    const char* cause;
  };
  const char* const notRegular = "Can't read Manifest.plist: not a regular file.";
  const Case cases[] = {
      {"a FIFO", [](const fs::path& m, const fs::path&) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, notRegular},
      {"a link to /dev/zero", [](const fs::path& m, const fs::path&) { fs::create_symlink("/dev/zero", m); },
       notRegular},
      {"a link to a plist",
       [](const fs::path& m, const fs::path& scratch) {
         // The target is a valid plist of an unencrypted backup. If the link were followed the
         // copy would succeed and the cause would read "(no error)", so the refusal can only come
         // from the link.
         writeText(scratch / "plain.plist", "<plist><dict><key>IsEncrypted</key><false/></dict></plist>");
         fs::create_symlink(scratch / "plain.plist", m);
       },
       notRegular},
      {"a folder", [](const fs::path& m, const fs::path&) { fs::create_directory(m); }, notRegular},
      {"a 2 GB sparse file",
       [](const fs::path& m, const fs::path&) {
         // The empty file is made first because resize_file needs an existing one. 2ULL << 30 is
         // 2147483648 bytes; on file systems with sparse files it takes almost no disk space, but
         // reading it whole would break the child's memory limit.
         std::ofstream(m).close();
         fs::resize_file(m, 2ULL << 30);
       },
       "Can't read Manifest.plist: file too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup;
    const fs::path manifest = backup.device / "Manifest.plist";
    // The name has to be free first: mkfifo and create_symlink fail when something already exists
    // there.
    fs::remove(manifest);
    c.plant(manifest, backup.dir.path() / "scratch");
    EXPECT_EQ(causeInBoundedChild([&] { backup::copy(backup.device, backup.cache); }), c.cause);
    // Asked directly as well, so the check holds for a caller that only wants the flag and never
    // copies.
    EXPECT_EQ(causeInBoundedChild([&] { backup::isEncrypted(backup.device); }), c.cause);
    EXPECT_FALSE(fs::exists(backup.cache));
  }
}

// A stored file of the Messages database that is a link (to any readable file), a FIFO, a device or
// a folder, or that lies in a linked folder, is never copied: nothing of it reaches the cache.
TEST(IPhoneBackup, aStoredFileThatIsNoRegularFileIsNeverCopied) {
  struct Case {
    const char* label;
    // Selects the index row to look up and also appears in the expected cause. The WAL is held to
    // the same rule as the database.
    const char* relativePath;
    std::function<void(const fs::path& stored, const fs::path& secret)> plant;
  };
  const Case cases[] = {
      {"sms.db a link to a readable file", "Library/SMS/sms.db",
       [](const fs::path& stored, const fs::path& secret) { fs::create_symlink(secret, stored); }},
      {"sms.db a link to /dev/zero", "Library/SMS/sms.db",
       [](const fs::path& stored, const fs::path&) { fs::create_symlink("/dev/zero", stored); }},
      {"sms.db a FIFO", "Library/SMS/sms.db",
       [](const fs::path& stored, const fs::path&) { ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0); }},
      {"sms.db a folder", "Library/SMS/sms.db",
       [](const fs::path& stored, const fs::path&) { fs::create_directory(stored); }},
      {"sms.db in a linked folder", "Library/SMS/sms.db",
       [](const fs::path& stored, const fs::path& secret) {
         // Ends with the two-character folder replaced by a link to `elsewhere`, where a regular
         // file with the expected name holds the secret. Looking at the last part of the path
         // alone would find nothing wrong; the folder leading to it has to be checked too.
         const fs::path elsewhere = secret.parent_path() / "elsewhere";
         fs::create_directories(elsewhere);
         fs::copy_file(secret, elsewhere / stored.filename());
         // Moves any other stored files of that folder along, so they can still be reached and the
         // link is the only thing that changed.
         for (const auto& entry : fs::directory_iterator(stored.parent_path())) {
           if (entry.path() != stored) fs::rename(entry.path(), elsewhere / entry.path().filename());
         }
         fs::remove_all(stored.parent_path());
         fs::create_directory_symlink(elsewhere, stored.parent_path());
       }},
      {"sms.db-wal a link to a readable file", "Library/SMS/sms.db-wal",
       [](const fs::path& stored, const fs::path& secret) { fs::create_symlink(secret, stored); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup;
    const fs::path secret = backup.dir.path() / "private" / "secret.txt";
    writeText(secret, "SECRET of another file");
    // A cache that already holds the intact backup's copy, which must stay as it is.
    backup::copy(backup.device, backup.cache);
    const auto cacheBefore = testing::folderDigest(backup.cache);
    const fs::path stored = *backup::storedFile(backup.device, "HomeDomain", c.relativePath);
    fs::remove(stored);
    c.plant(stored, secret);

    // A usable copy is already in the cache, but the call must still throw: an earlier copy does
    // not stand in for a backup that is now damaged.
    EXPECT_EQ(causeInBoundedChild([&] { backup::copy(backup.device, backup.cache); }),
              std::string("This iPhone backup is damaged: the stored file of ") + c.relativePath +
                  " is not a regular file.");
    EXPECT_EQ(testing::folderDigest(backup.cache), cacheBefore);
    EXPECT_FALSE(anyFileHolds(backup.cache, "SECRET of another file"));
  }
}

TEST(IPhoneBackup, anAddressBookThatIsALinkIsLeftOut) {
  const Backup backup;
  const fs::path secret = backup.dir.path() / "private" / "secret.txt";
  writeText(secret, "SECRET of another file");
  const fs::path book = *backup::storedFile(backup.device, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  fs::remove(book);
  // For sms.db the same kind of link stops the whole copy. For the address book only that file is
  // dropped and the messages are still delivered.
  fs::create_symlink(secret, book);
  const BackupCopy copy = backup::copy(backup.device, backup.cache);
  EXPECT_EQ(files::readAll(copy.messages), "messages");
  EXPECT_EQ(copy.addressBook, std::nullopt);
  EXPECT_FALSE(anyFileHolds(backup.cache, "SECRET of another file"));
}

TEST(IPhoneBackup, aManifestDbThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& index, const fs::path& real)> plant;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& index, const fs::path&) { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }},
      {"a link to a real index", [](const fs::path& index, const fs::path& real) { fs::create_symlink(real, index); }},
      {"a link to /dev/zero", [](const fs::path& index, const fs::path&) { fs::create_symlink("/dev/zero", index); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup;
    const fs::path index = backup.device / "Manifest.db";
    const fs::path real = backup.dir.path() / "index.db";
    // Moves the builder's index out of the device folder, which frees its name and keeps it
    // intact. In the link case it is the target, so following the link would give a working backup
    // and no error.
    fs::rename(index, real);
    c.plant(index, real);
    EXPECT_EQ(causeInBoundedChild([&] { backup::copy(backup.device, backup.cache); }),
              "Can't read the backup's index Manifest.db: not a regular file.");
    EXPECT_FALSE(fs::exists(backup.cache));
  }
}

// The backup folder itself may be reached through a link: the user chose it.
TEST(IPhoneBackup, aBackupFolderReachedThroughALinkIsRead) {
  const Backup backup;
  // One link for each kind of folder that can be chosen: the device itself and the folder above
  // it.
  fs::create_directory_symlink(backup.device, backup.dir.path() / "device-link");
  fs::create_directory_symlink(backup.device.parent_path(), backup.dir.path() / "backups-link");
  for (const fs::path& chosen : {backup.dir.path() / "device-link", backup.dir.path() / "backups-link"}) {
    SCOPED_TRACE(chosen.string());
    const BackupCopy copy = backup::copy(chosen, backup.cache);
    EXPECT_EQ(files::readAll(copy.messages), "messages");
    EXPECT_EQ(files::readAll(copy.messages.string() + "-wal"), "newest");
    EXPECT_EQ(files::readAll(*copy.addressBook), "names");
  }
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so equality with 0700 means that none of them is set. A path
// that can't be examined gives -1, which equals no mode.
int modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Folders of the cache that others could enter are narrowed, and the copy still serves.
TEST(IPhoneBackup, cacheFoldersOpenToOthersAreNarrowed) {
  const Backup backup;
  const BackupCopy first = backup::copy(backup.device, backup.cache);
  const fs::path copyFolder = first.messages.parent_path();
  for (const fs::path& folder : {backup.cache, backup.cache / "backups", copyFolder}) {
    // Opens each of the three levels to 0777, so narrowing just the outermost folder would not be
    // enough to pass.
    fs::permissions(folder, fs::perms::all);
  }
  const BackupCopy again = backup::copy(backup.device, backup.cache);
  // Wrong permissions are corrected in place and do not lead to a new copy.
  EXPECT_EQ(again, first);
  EXPECT_EQ(files::readAll(again.messages), "messages");
  for (const fs::path& folder : {backup.cache, backup.cache / "backups", copyFolder}) {
    EXPECT_EQ(modeOf(folder), 0700) << folder;
  }
}

// A cache folder, backups folder or copy that is another user's, or a link, is refused with its
// path: a copy there could have been replaced by anyone. As root the folders are given to another
// uid; otherwise the root-owned "/" stands for another user's cache folder.
TEST(IPhoneBackup, aCacheFolderThatIsNotOursIsRefusedWithItsPath) {
  struct Case {
    const char* label;
    // Runs after a good copy has been made, so the folders it moves or gives away exist. `refused`
    // then names the exact folder the error must point at, which may lie below the cache folder.
    std::function<fs::path(const Backup& backup, const fs::path& copyFolder)> plant;  // gives the cache folder
    std::function<fs::path(const Backup& backup, const fs::path& copyFolder)> refused;
    const char* cause;
  };
  const char* const foreign = "Can't make a private copy of the backup here: this folder belongs to another user.";
  const char* const link = "Can't make a private copy of the backup here: this is a link, not a folder.";
  const auto giveAway = [](const fs::path& folder) {
    // Throws because a failed ASSERT would leave only this lambda, and the case would go on with a
    // folder that still belongs to the test's user.
    if (::chown(folder.c_str(), 4242, 4242) != 0) throw std::runtime_error("chown failed");
  };
  std::vector<Case> cases = {
      {"the cache folder a link",
       [](const Backup& b, const fs::path&) {
         // The moved folder still holds the good copy, so following the link would work. The
         // refusal therefore rests on the link alone.
         fs::rename(b.cache, b.dir.path() / "moved");
         fs::create_directory_symlink(b.dir.path() / "moved", b.cache);
         return b.cache;
       },
       [](const Backup& b, const fs::path&) { return b.cache; }, link},
      {"backups a link",
       [](const Backup& b, const fs::path&) {
         fs::rename(b.cache / "backups", b.dir.path() / "moved");
         fs::create_directory_symlink(b.dir.path() / "moved", b.cache / "backups");
         return b.cache;
       },
       [](const Backup& b, const fs::path&) { return b.cache / "backups"; }, link},
  };
  // Only root may give a folder to another user, so these three cases, one for each level, are
  // added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"the cache folder another user's",
                     [giveAway](const Backup& b, const fs::path&) {
                       giveAway(b.cache);
                       return b.cache;
                     },
                     [](const Backup& b, const fs::path&) { return b.cache; }, foreign});
    cases.push_back({"backups another user's",
                     [giveAway](const Backup& b, const fs::path&) {
                       giveAway(b.cache / "backups");
                       return b.cache;
                     },
                     [](const Backup& b, const fs::path&) { return b.cache / "backups"; }, foreign});
    cases.push_back({"the copy replaced by another user's",
                     [giveAway](const Backup& b, const fs::path& copyFolder) {
                       // The replacement keeps the copy's name and holds an sms.db. Reuse decided
                       // by name alone would hand out "FORGED".
                       fs::remove_all(copyFolder);
                       fs::create_directory(copyFolder);
                       writeText(copyFolder / "sms.db", "FORGED");
                       giveAway(copyFolder);
                       return b.cache;
                     },
                     [](const Backup&, const fs::path& copyFolder) { return copyFolder; }, foreign});
  } else {
    cases.push_back({"the cache folder another user's", [](const Backup&, const fs::path&) { return fs::path("/"); },
                     [](const Backup&, const fs::path&) { return fs::path("/"); }, foreign});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup;
    const fs::path copyFolder = backup::copy(backup.device, backup.cache).messages.parent_path();
    const fs::path cacheFolder = c.plant(backup, copyFolder);
    try {
      backup::copy(backup.device, cacheFolder);
      ADD_FAILURE() << "no error";
    } catch (const BackupError& error) {
      EXPECT_EQ(error.cause, c.cause);
      // The path is compared along with the cause, which is why this test catches the error itself
      // and does not use cause(), which returns only the text.
      EXPECT_EQ(error.path, c.refused(backup, copyFolder));
    }
  }
}

// What the cleanup at each copy removes: scratch folders no process holds (copies killed part-way)
// and copies unused for 30 days; never a scratch folder or copy a live process holds, nor what is
// not the cache's own.
TEST(IPhoneBackup, cleanupRemovesOnlyWhatNoProcessHolds) {
  const Backup first;
  // With this second device the parent folder is ambiguous, so the calls below name a device
  // folder directly. Its sms.db has the same bytes as the first backup's, but the two must still
  // get separate copies.
  testing::BackupBuilder other(first.dir.path() / "Backups" / "0000BBBB-OTHER");
  other.store("HomeDomain", "Library/SMS/sms.db",
              *backup::storedFile(first.device, "HomeDomain", "Library/SMS/sms.db"));
  const fs::path copies = first.cache / "backups";
  // Every later call is dated relative to this moment, so 51 days pass without waiting.
  const auto t0 = std::chrono::system_clock::now();

  const fs::path firstCopy = backup::copy(first.device, first.cache, t0).messages.parent_path();
  // Leftovers of a killed copy, a copy in progress in another process, and what is not ours.
  fs::create_directories(copies / ".new-dead01");
  writeText(copies / ".new-dead01" / "sms.db", "partial");
  fs::create_directories(copies / ".new-live01");
  // The lock on the scratch folder marks it as in use. An flock belongs to the open file
  // description, so when the cleanup opens the folder again, even in this same process, it meets
  // the lock as it would from another process.
  FileDescriptor live(::open((copies / ".new-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  writeText(copies / "notes.txt", "mine");
  fs::create_directories(copies / "kept-folder");

  // Entries that must stay in every listing until the live lock is let go. .new-dead01 is left
  // out, so the first comparison already requires it to be gone.
  const std::set<std::string> ours = {".new-live01", "kept-folder", "notes.txt"};
  // Takes its set by value because it adds the lasting entries to it. Comparing complete sets
  // catches extra entries as well as missing ones.
  const auto expectNames = [&](std::set<std::string> copiesThere) {
    copiesThere.insert(ours.begin(), ours.end());
    EXPECT_EQ(namesIn(copies), copiesThere);
  };
  const std::string firstName = firstCopy.filename().string();

  // Used again after 20 days; the other backup read on day 29 and day 49.
  backup::copy(first.device, first.cache, t0 + Days(20));
  const std::string otherName =
      backup::copy(other.device(), first.cache, t0 + Days(29)).messages.parent_path().filename().string();
  expectNames({firstName, otherName});
  // On day 49 the first copy has been unused for 29 days, counted from day 20, and stays. Counted
  // from its making on day 0 it would be 49 days old and removed, so this shows that reuse renews
  // the age.
  backup::copy(other.device(), first.cache, t0 + Days(49));
  expectNames({firstName, otherName});

  // 31 days unused, but handed out by a live process right now: kept.
  FileDescriptor handedOut(::open(firstCopy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Day 51 is 31 days after the last use, past the limit. A shared lock is enough to keep the
  // copy.
  ASSERT_EQ(::flock(handedOut.get(), LOCK_SH), 0);
  backup::copy(other.device(), first.cache, t0 + Days(51));
  expectNames({firstName, otherName});
  handedOut = FileDescriptor();
  // The same day and the same call as before, with only the lock gone, so the removal can be put
  // down to nothing else. The other copy stays because it is the one being used.
  backup::copy(other.device(), first.cache, t0 + Days(51));
  expectNames({otherName});

  // The live copy's end: once no process holds its scratch folder, it is a leftover too.
  live = FileDescriptor();
  backup::copy(other.device(), first.cache, t0 + Days(51));
  // Written out in full because expectNames would still demand .new-live01. The file and folder
  // that are not the cache's own remain to the end.
  EXPECT_EQ(namesIn(copies), (std::set<std::string>{otherName, "kept-folder", "notes.txt"}));
}

}  // namespace
}  // namespace vantori
