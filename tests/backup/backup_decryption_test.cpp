/*
 * Checks the decryption of encrypted iPhone backups against files whose contents are known.
 * Backups writes the same three source files into an encrypted backup and an unencrypted twin;
 * decryptNeeded() then runs the library's steps in the order they depend on each other: manifest,
 * keys, Manifest.db, and through that index each stored file. Tests compare the results with the
 * twin, with the sources and with the openssl tool, or damage the backup first and check the error
 * and what is left on disk. The last tests feed the parsers bad records and manifests directly.
 */
#include "backup/backup_decryption.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backup/iphone_backup.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "sample/backup_builder.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/temp_dir.h"

// POSIX leaves this declaration to the program. openssl() passes it on so that the child inherits
// the environment, PATH included.
extern char** environ;

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;
using Kind = DecryptionError::Kind;
using testing::BackupEncryption;
using testing::EncryptedFileOptions;

constexpr const char* kPassword = "open sesame";
constexpr const char* kHome = "HomeDomain";
constexpr const char* kSms = "Library/SMS/sms.db";
constexpr const char* kWal = "Library/SMS/sms.db-wal";
constexpr const char* kBook = "Library/AddressBook/AddressBook.sqlitedb";
// The text of the row that never reaches sms.db itself. Reading it back from a decrypted copy
// proves that the -wal was decrypted too and fits its database.
constexpr const char* kWalOnly = "only in the write-ahead log";

// A missing file gives an empty string and not an error, so a test must make sure that the
// expected side is not empty.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Equal bytes; otherwise the sizes and the first difference, not two dumps of a database.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // With both ends given, the comparison stops at the shorter string. For "abc" and "abcd" the
  // message reads 3 bytes against 4, first difference at 3.
  const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                       << ", first difference at " << (at.first - actual.begin());
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Throws on failure, so that broken test data stops the test at once. SQLite allocated the
// message, so it is copied before it is freed.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// A Messages database whose newest row is only in its -wal, and an address book, as files in
// `folder`: sms.db, sms.db-wal (copied while the writer still had them open) and AddressBook.sqlitedb.
void writeSources(const fs::path& folder) {
  fs::create_directories(folder / "live");
  sqlite3* db = nullptr;
  sqlite3_open((folder / "live" / "sms.db").c_str(), &db);
  // The connection must stay open until both files are copied: closing the last one would move the
  // -wal into the database and delete it.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)");
  for (int i = 0; i < 200; ++i) exec(db, "INSERT INTO message (text) VALUES ('older message " + std::to_string(i) + "')");
  // Moves the 200 older rows into sms.db and empties the -wal, so that the log afterwards holds
  // just the next insert.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Turns automatic checkpoints off, so that nothing moves the newest row into sms.db before the
  // copies are made.
  exec(db, "PRAGMA wal_autocheckpoint=0");
  exec(db, std::string("INSERT INTO message (text) VALUES ('") + kWalOnly + "')");
  fs::copy_file(folder / "live" / "sms.db", folder / "sms.db");
  fs::copy_file(folder / "live" / "sms.db-wal", folder / "sms.db-wal");
  testing::writeAddressBook(folder / "AddressBook.sqlitedb",
                            {{"Ada", "Lovelace", std::nullopt, {"+44 20 7946 0001"}, {"ada@example.org"}}});
}

// An encrypted backup made by the sample writer and its unencrypted twin holding the same files.
struct Backups {
  // Declared first because the paths below are built from it, and members are initialised in this
  // order. It is also destroyed last, after the builder that works inside it.
  testing::TempDir dir;
  fs::path sources = dir.path() / "sources";
  fs::path device = dir.path() / "Backup" / "00008110-000A1B2C3D4E5F60";
  fs::path twinDevice = dir.path() / "Twin" / "00008110-000A1B2C3D4E5F60";
  std::map<std::string, testing::EncryptedBackupBuilder::Stored> stored;
  // Kept after construction because tests ask it for the plain Manifest.db and for the key that
  // sealed it.
  std::unique_ptr<testing::EncryptedBackupBuilder> builder;

  // smsOptions apply to sms.db alone; the other two files are stored with the defaults.
  explicit Backups(BackupEncryption encryption = {kPassword, 10, 40}, EncryptedFileOptions smsOptions = {}) {
    writeSources(sources);
    builder = std::make_unique<testing::EncryptedBackupBuilder>(device, std::move(encryption));
    // Needed only here: the twin's files stay on disk until dir goes away.
    testing::BackupBuilder twin(twinDevice);
    builder->folder(kHome, "Library/SMS");
    twin.folder(kHome, "Library/SMS");
    for (const auto& [relativePath, name] : files()) {
      stored[relativePath] = builder->store(kHome, relativePath, sources / name,
                                            relativePath == kSms ? smsOptions : EncryptedFileOptions{});
      twin.store(kHome, relativePath, sources / name);
    }
    builder->finish();
  }

  // The one list of files that the builder, decryptNeeded() and the checks share. Its order
  // matters: a failure at the -wal is expected to leave sms.db already written.
  static std::vector<std::pair<std::string, std::string>> files() {
    return {{kSms, "sms.db"}, {kWal, "sms.db-wal"}, {kBook, "AddressBook.sqlitedb"}};
  }
};

// What a decryption left: the first error, and the files it made.
struct Decrypted {
  std::optional<DecryptionError> error;
  std::vector<std::string> written;
};

// The whole way from a device folder and a password to decrypted copies of Manifest.db and the
// files the program reads, in `out`.
Decrypted decryptNeeded(const fs::path& device, std::string_view password, const fs::path& out) {
  Decrypted run;
  fs::create_directories(out);
  const auto manifest = readEncryptedManifest(device);
  if (!manifest) return {manifest.error(), {}};
  // The path serves the error only: a wrong password is reported against Manifest.plist.
  const auto keys = BackupKeys::derive(manifest.value().keyBag, password, device / "Manifest.plist");
  if (!keys) return {keys.error(), {}};
  const fs::path index = out / "Manifest.db";
  if (auto done = decryptManifestDatabaseTo(keys.value(), manifest.value(), device, index); !done) {
    return {done.error(), {}};
  }
  // A name is added only once its step has succeeded, so after a failure the list holds just the
  // finished files.
  run.written.push_back("Manifest.db");
  for (const auto& [relativePath, name] : Backups::files()) {
    const auto found = findFileRecord(index, kHome, relativePath);
    if (!found) return {found.error(), run.written};
    // The result has two levels: an error means the index could not be searched, an empty value
    // that the backup has no such file. The latter is skipped, since a backup need not have a
    // -wal.
    if (!found.value()) continue;
    const std::string& id = found.value()->fileID;
    // Stored files lie in subfolders named after the first two characters of their ID: an ID
    // starting with 3d is found at 3d/<ID>.
    const auto done = decryptStoredFileTo(keys.value(), found.value()->record, device / id.substr(0, 2) / id, out / name);
    if (!done) return {done.error(), run.written};
    run.written.push_back(name);
  }
  return run;
}

// Sorted because a directory is listed in no fixed order. "Manifest.db" sorts before "sms.db", as
// capitals come first, so the result can be compared directly with the order of the steps.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// SQLite picks up a -wal lying next to the database under the matching name, so this sees rows
// that are not in the main file. Failures come back as text, which then shows up in the failed
// comparison.
std::string newestMessage(const fs::path& database) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT text FROM message ORDER BY ROWID DESC LIMIT 1", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string text = sqlite3_step(statement) == SQLITE_ROW
                         ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                         : "(no row)";
  // Must come before owner closes the connection, because sqlite3_close() refuses while a
  // statement is still open.
  sqlite3_finalize(statement);
  return text;
}

// Runs the whole path over several ways of writing a backup and compares every copy byte for byte
// with the file in the twin.
TEST(BackupDecryption, anEncryptedBackupDecryptsToTheBytesOfItsUnencryptedTwin) {
  struct Case {
    const char* name;
    BackupEncryption encryption;
    EncryptedFileOptions smsOptions;
  };
  // An empty third value leaves out the SHA-256 step of the key derivation. The second case also
  // names the key bag's classes and stores Manifest.db unpadded, so its end has to be accepted
  // without padding.
  const std::vector<Case> cases = {
      {"padded Manifest.db, SHA-256 step", {kPassword, 10, 40}, {}},
      {"unpadded Manifest.db, SHA-1 step alone", {kPassword, 10, std::nullopt, {1, 2, 3, 4}, 4, false}, {}},
      {"key as plain data, ProtectionClass disagreeing with the key's prefix",
       {kPassword, 10, 40},
       {3, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Backups backups(c.encryption, c.smsOptions);
    // Taken before decryption and compared at the end.
    const auto before = testing::folderDigest(backups.device);
    const fs::path out = backups.dir.path() / "copy";
    const Decrypted run = decryptNeeded(backups.device, kPassword, out);
    ASSERT_FALSE(run.error) << run.error->detail << " " << run.error->path;

    EXPECT_TRUE(sameBytes(readBytes(out / "Manifest.db"), readBytes(backups.builder->plainManifestDatabase())));
    for (const auto& [relativePath, name] : Backups::files()) {
      SCOPED_TRACE(relativePath);
      const auto twinFile = storedFile(backups.twinDevice, kHome, relativePath);
      ASSERT_TRUE(twinFile);
      const std::string expected = readBytes(*twinFile);
      // Guards the comparison below: two unreadable files would both read as empty and count as
      // equal.
      EXPECT_FALSE(expected.empty());
      EXPECT_TRUE(sameBytes(readBytes(out / name), expected));
      // Only the owner may read the copies, as they hold private messages in the clear. The mask
      // limits the comparison to the read, write and execute bits.
      EXPECT_EQ(fs::status(out / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto sms = findFileRecord(out / "Manifest.db", kHome, kSms);
    ASSERT_TRUE(sms && sms.value());
    // The third case stores two disagreeing classes, 3 and 1; the record must report 3 there as in
    // the other cases.
    EXPECT_EQ(sms.value()->record.protectionClass, 3u);
    EXPECT_EQ(sms.value()->record.size, fs::file_size(backups.sources / "sms.db"));
    EXPECT_EQ(sms.value()->fileID, testing::BackupBuilder::fileID(kHome, kSms));
    // The -wal came along: the newest message is there only.
    EXPECT_EQ(newestMessage(out / "sms.db"), kWalOnly);
    EXPECT_EQ(testing::folderDigest(backups.device), before);  // nothing written into the backup
  }
}

// Breaks one thing per case and checks three results: the kind of error, the path it names, and
// that the output folder holds exactly the files of the steps before it.
TEST(BackupDecryption, eachFaultGivesItsKindAndPathAndLeavesNothingHalfWritten) {
  using Damage = std::function<void(const Backups&)>;
  // Returns the damage as a function, because the backup it applies to is built later, inside the
  // loop. A path starting with "M" is taken from the device folder, any other is looked up among
  // the stored files.
  const auto cut = [](const char* relativePath, std::uintmax_t bytes) -> Damage {
    return [=](const Backups& b) {
      const fs::path path = relativePath[0] == 'M' ? b.device / relativePath : b.stored.at(relativePath).path;
      fs::resize_file(path, fs::file_size(path) - bytes);
    };
  };
  const auto flip = [](const char* relativePath, bool first) -> Damage {
    return [=](const Backups& b) {
      const fs::path path = relativePath[0] == 'M' ? b.device / relativePath : b.stored.at(relativePath).path;
      std::string bytes = readBytes(path);
      // Byte 3 lies in the first 16-byte cipher block, so the start of the SQLite header decrypts
      // to garbage. The last byte lies in the final block, which carries the padding.
      bytes[first ? 3 : bytes.size() - 1] ^= 0x5A;
      writeBytes(path, bytes);
    };
  };
  // Like the damages, expected paths are functions: the temporary folder is not known until the
  // case runs.
  const auto storedPath = [](const char* relativePath) {
    return [=](const Backups& b) { return b.stored.at(relativePath).path; };
  };
  const auto devicePath = [](const char* name) { return [=](const Backups& b) { return b.device / name; }; };
  struct Case {
    const char* name;
    Kind kind;
    std::function<fs::path(const Backups&)> path;
    std::vector<std::string> written;  // what stays: the steps before the failing one
    Damage damage = {};  // none: the backup as written
    std::string password = kPassword;
    BackupEncryption encryption = {kPassword, 10, 40};
    EncryptedFileOptions smsOptions = {};
  };
  // Cuts of 16 and 32 bytes leave whole AES blocks, so the length alone does not give them away,
  // while a cut of 1 byte does. A class the key bag lacks is tested twice, for the ManifestKey and
  // for a file: the first stops before anything is written, the second after Manifest.db.
  const std::vector<Case> cases = {
      {"wrong password", Kind::wrongPassword, devicePath("Manifest.plist"), {}, {}, "open sesame!"},
      {"no Manifest.db", Kind::noManifestDatabase, devicePath("Manifest.db"), {},
       [](const Backups& b) { fs::remove(b.device / "Manifest.db"); }},
      {"Manifest.db cut inside a block", Kind::manifestUndecryptable, devicePath("Manifest.db"), {},
       cut("Manifest.db", 1)},
      {"Manifest.db cut by two blocks", Kind::manifestUndecryptable, devicePath("Manifest.db"), {},
       cut("Manifest.db", 32)},
      {"Manifest.db whose header does not decrypt", Kind::manifestUndecryptable, devicePath("Manifest.db"), {},
       flip("Manifest.db", true)},
      {"ManifestKey of a class the key bag lacks", Kind::missingClassKey, devicePath("Manifest.db"), {}, {},
       kPassword, {kPassword, 10, 40, {1, 2, 3, 4}, 6}},
      {"sms.db cut by a block", Kind::sizeMismatch, storedPath(kSms), {"Manifest.db"}, cut(kSms, 16)},
      {"sms.db cut by a byte", Kind::sizeMismatch, storedPath(kSms), {"Manifest.db"}, cut(kSms, 1)},
      {"sms.db with a block too many", Kind::sizeMismatch, storedPath(kSms), {"Manifest.db"},
       [](const Backups& b) { std::ofstream(b.stored.at(kSms).path, std::ios::app) << std::string(16, 'x'); }},
      {"sms.db whose padding is damaged", Kind::sizeMismatch, storedPath(kSms), {"Manifest.db"}, flip(kSms, false)},
      {"sms.db-wal cut by a block", Kind::sizeMismatch, storedPath(kWal), {"Manifest.db", "sms.db"}, cut(kWal, 16)},
      {"sms.db under a class the key bag lacks", Kind::missingClassKey, storedPath(kSms), {"Manifest.db"}, {},
       kPassword, {kPassword, 10, 40}, {12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backup for each case, so that no damage carries over.
    const Backups backups(c.encryption, c.smsOptions);
    // An empty function tests false; such cases fail through their password or the way the backup
    // was written.
    if (c.damage) c.damage(backups);
    const fs::path out = backups.dir.path() / "copy";
    const Decrypted run = decryptNeeded(backups.device, c.password, out);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->kind, c.kind) << run.error->detail;
    EXPECT_EQ(run.error->path, c.path(backups));
    EXPECT_EQ(run.written, c.written);
    EXPECT_EQ(entries(out), c.written);  // no partial file, no temporary
  }
}

// Runs the openssl command line tool, an implementation not ours, on `arguments`; its exit status.
int openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"openssl"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // The pointers refer into the strings of `all`, which must not change or go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // Searches PATH for the tool. It returns the error number directly, so anything other than 0
  // means that no child was started.
  if (::posix_spawnp(&child, "openssl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal has no exit status and gives -1, which no normal exit can produce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two lowercase digits a byte, leading zero kept: {0x0A, 0xFF} gives "0aff". The buffer has room
// for the two digits and the terminating null.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// The other tests would pass if the sample writer and the decryption shared a mistake. Here a
// separate implementation reads the writer's files with the raw keys.
TEST(BackupDecryption, theSampleWritersFilesAlsoDecryptWithTheOpensslTool) {
  const Backups backups;
  // 32 hex digits are the 16 zero bytes of the initialisation vector that both kinds of file are
  // sealed with.
  const std::string zeroIv(32, '0');
  for (const auto& [relativePath, name] : Backups::files()) {
    SCOPED_TRACE(relativePath);
    const auto& stored = backups.stored.at(relativePath);
    const fs::path out = backups.dir.path() / ("openssl-" + name);
    ASSERT_EQ(openssl({"enc", "-d", "-aes-256-cbc", "-K", hexOf(stored.key), "-iv", zeroIv, "-in", stored.path.string(),
                       "-out", out.string()}),
              0);
    EXPECT_TRUE(sameBytes(readBytes(out), readBytes(backups.sources / name)));
  }
  const fs::path index = backups.dir.path() / "openssl-Manifest.db";
  // The tool strips the padding by default, so this relies on the default Backups, whose
  // Manifest.db is padded.
  ASSERT_EQ(openssl({"enc", "-d", "-aes-256-cbc", "-K", hexOf(backups.builder->manifestDatabaseKey()), "-iv", zeroIv,
                     "-in", (backups.device / "Manifest.db").string(), "-out", index.string()}),
            0);
  EXPECT_TRUE(sameBytes(readBytes(index), readBytes(backups.builder->plainManifestDatabase())));
}

// A pipe has no size to ask for and cannot be rewound, so missing data can be noticed only when
// the stream ends. This pins down that decryptStoredFile() copes with such input.
TEST(BackupDecryption, aStoredFileStreamsFromAPipeAndIsCheckedAtItsEnd) {
  const Backups backups;
  const auto manifest = readEncryptedManifest(backups.device);
  ASSERT_TRUE(manifest);
  const auto keys = BackupKeys::derive(manifest.value().keyBag, kPassword, "x");
  ASSERT_TRUE(keys);
  const fs::path index = backups.dir.path() / "Manifest.db";
  ASSERT_TRUE(decryptManifestDatabaseTo(keys.value(), manifest.value(), backups.device, index));
  const auto found = findFileRecord(index, kHome, kSms);
  ASSERT_TRUE(found && found.value());
  const std::string sealed = readBytes(backups.stored.at(kSms).path);
  const std::string plain = readBytes(backups.sources / "sms.db");

  // The complete file, one whole block missing, and an end in the middle of a block.
  for (const std::size_t cutBy : {std::size_t{0}, std::size_t{16}, std::size_t{5}}) {
    SCOPED_TRACE(cutBy);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    FileDescriptor reading(pipeEnds[0]);
    // Writing needs its own thread, since a pipe holds only a limited amount and would block until
    // someone reads. The descriptor is captured by value and closed there; without that close the
    // reader would never see the end.
    std::thread writer([&, fd = pipeEnds[1]] {
      const std::string given = sealed.substr(0, sealed.size() - cutBy);
      for (std::size_t done = 0; done < given.size();) {
        // One write may take only part of the data, so the loop goes on from where the last one
        // stopped.
        const ssize_t n = ::write(fd, given.data() + done, given.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const fs::path out = backups.dir.path() / ("from-pipe-" + std::to_string(cutBy));
    FileDescriptor target(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    const auto done = decryptStoredFile(keys.value(), found.value()->record, reading.get(), target.get(), "pipe");
    // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    writer.join();
    if (cutBy == 0) {
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_TRUE(sameBytes(readBytes(out), plain));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, Kind::sizeMismatch);
      // The last argument is just a label for errors, so it comes back unchanged.
      EXPECT_EQ(done.error().path, fs::path("pipe"));
    }
  }
}

TEST(BackupDecryption, storedFilesOfEveryPaddingLengthDecrypt) {
  const testing::TempDir dir;
  testing::EncryptedBackupBuilder builder(dir.path() / "device", {kPassword, 10, std::nullopt});
  std::map<std::size_t, testing::EncryptedBackupBuilder::Stored> stored;
  // Sizes on both sides of a block boundary, the empty file, and two of a mebibyte and more, one
  // of them a whole number of blocks and one not.
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 31, 32, 1000, (1u << 20) + 5, 3u << 20};
  std::map<std::size_t, std::string> contents;
  for (const std::size_t size : sizes) {
    std::string bytes(size, '\0');
    // Random bytes make a swapped, repeated or dropped block visible, which a uniform filling
    // would hide.
    crypto::randomBytesOrAbort(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    contents[size] = bytes;
    const fs::path source = dir.path() / ("plain-" + std::to_string(size));
    writeBytes(source, bytes);
    stored[size] = builder.store("MediaDomain", "file-" + std::to_string(size), source);
  }
  builder.finish();
  const auto manifest = readEncryptedManifest(builder.device());
  ASSERT_TRUE(manifest);
  const auto keys = BackupKeys::derive(manifest.value().keyBag, kPassword, "x");
  ASSERT_TRUE(keys);
  const fs::path index = dir.path() / "Manifest.db";
  ASSERT_TRUE(decryptManifestDatabaseTo(keys.value(), manifest.value(), builder.device(), index));
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto found = findFileRecord(index, "MediaDomain", "file-" + std::to_string(size));
    ASSERT_TRUE(found && found.value());
    // Padding adds 1 to 16 bytes, so a full last block gains another: 15 bytes become 16, 16
    // become 32, 1000 become 1008, and an empty file still takes 16.
    EXPECT_EQ(fs::file_size(stored[size].path), (size / 16 + 1) * 16);
    const fs::path out = dir.path() / ("out-" + std::to_string(size));
    const auto done = decryptStoredFileTo(keys.value(), found.value()->record, stored[size].path, out);
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_TRUE(sameBytes(readBytes(out), contents[size]));
  }
  const auto missing = findFileRecord(index, "MediaDomain", "no such file");
  // A file the index does not know is a successful search with an empty result, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value());
}

// Each record must be refused as corrupt and reported against the path passed in.
TEST(FileRecord, recordsThatAreNoMBFileArchiveAreCorrupt) {
  const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases come closer and closer to a valid record, so each is refused at a different point:
  // no plist, a plist of the wrong shape, an archive without a root, and roots that lack a size or
  // hold a key that is too short. CF$UID 1 points at the second entry of $objects.
  const std::vector<Case> cases = {
      {"no bytes", ""},
      {"not a plist", "MBFile, honestly"},
      {"the magic alone", "bplist00"},
      {"a plist that is no archive", xmlHead + "<dict><key>Size</key><integer>3</integer></dict></plist>"},
      {"an archive without a root", xmlHead + "<dict><key>$objects</key><array><string>$null</string></array>"
                                              "<key>$top</key><dict></dict></dict></plist>"},
      {"a root without Size",
       xmlHead + "<dict><key>$objects</key><array><string>$null</string><dict><key>EncryptionKey</key>"
                 "<data>AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==</data></dict></array>"
                 "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
                 "</dict></plist>"},
      {"a key of three bytes",
       xmlHead + "<dict><key>$objects</key><array><string>$null</string><dict><key>Size</key><integer>3</integer>"
                 "<key>EncryptionKey</key><data>AwAA</data></dict></array>"
                 "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
                 "</dict></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed along with the bytes, so the empty record is covered too. The path is
    // only carried into the error; no such file needs to exist.
    const auto parsed = parseFileRecord(
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), "/b/Manifest.db");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, Kind::corrupt);
    EXPECT_EQ(parsed.error().path, fs::path("/b/Manifest.db"));
  }
}

TEST(EncryptedManifest, readsTheKeyBagAndManifestKeyAndRefusesAPlistWithout) {
  const Backups backups;
  const auto manifest = readEncryptedManifest(backups.device);
  ASSERT_TRUE(manifest) << manifest.error().detail;
  // Four bytes for the class and 40 for the wrapped key: AES key wrapping adds 8 bytes to the 32
  // of the key.
  EXPECT_EQ(manifest.value().manifestKey.size(), 44u);
  EXPECT_EQ(manifest.value().manifestKey[0], 4u);  // the class, little-endian
  EXPECT_EQ(manifest.value().productVersion, "17.5");
  EXPECT_TRUE(isEncrypted(backups.device));

  // An unencrypted backup's Manifest.plist has neither.
  const auto plain = readEncryptedManifest(backups.twinDevice);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Kind::corrupt);
  EXPECT_EQ(plain.error().path, backups.twinDevice / "Manifest.plist");
  // This folder has no Manifest.plist at all. That is an io error carrying the system's code, kept
  // apart from a plist that was read but lacks the keys.
  const auto none = readEncryptedManifest(backups.dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::io);
  EXPECT_EQ(none.error().system, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace vantori::backup
