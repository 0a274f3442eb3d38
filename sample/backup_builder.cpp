/*
 * Builds an iPhone backup folder for tests, and also an address book database and a digest of a
 * folder tree. The BackupBuilder constructor creates the index tables and the three plists. After
 * that, store, addFile and folder each derive a fileID and pass through addRow, which inserts into
 * the open index. Manifest.plist is rewritten whole whenever its extra entries change. Once
 * closeIndex has run, adding rows throws, so it comes last.
 */
#include "sample/backup_builder.h"

#include <openssl/sha.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantori::testing {
namespace {

namespace fs = std::filesystem;

// The file column of rows whose record nobody reads: an empty binary plist's magic.
constexpr std::uint8_t kPlaceholderRecord[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// Truncates what is there, which is what lets writeManifest write the same path again.
void writeBytes(const fs::path& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes `root` to `path` as a binary or XML plist, and frees it.
void writePlist(const fs::path& path, plist_t root, bool binary) {
  char* data = nullptr;
  std::uint32_t size = 0;
  if (binary) {
    plist_to_bin(root, &data, &size);
  } else {
    plist_to_xml(root, &data, &size);
  }
  // The tree is released before the result is checked, so it is freed on failure too. Callers must
  // not use `root`, or items placed in it, after this call.
  plist_free(root);
  if (data == nullptr) throw std::runtime_error("cannot encode " + path.string());
  writeBytes(path, data, size);
  std::free(data);
}

void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before being freed. The statement is added to
    // the exception text to show which one failed.
    const std::string text = message != nullptr ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(text + " in: " + sql);
  }
}

// Makes an SQL string literal by doubling each single quote: O'Brien becomes 'O''Brien'. Every
// text value put into a statement has to pass through here, or a quote in it would end the literal
// early.
std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string sha1Hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    // Two hex digits and the terminating zero that snprintf writes. The 20 digest bytes give 40
    // characters, and %02x keeps the leading zero of a byte such as 0x0a.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// An absent value becomes the bare keyword NULL, while a present but empty one becomes '', so the
// two stay distinct in the database.
std::string sqlTextOrNull(const std::optional<std::string>& text) { return text ? sqlText(*text) : "NULL"; }

}  // namespace

void BackupBuilder::CloseDeleter::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

BackupBuilder::BackupBuilder(fs::path device, bool encrypted, fs::path indexPath)
    : device_(std::move(device)), encrypted_(encrypted) {
  fs::create_directories(device_);
  const fs::path index = indexPath.empty() ? device_ / "Manifest.db" : indexPath;
  // SQLITE_OPEN_CREATE would open an existing file rather than replace it, and its old rows or
  // tables would mix with the new ones.
  if (fs::exists(index)) throw std::runtime_error(index.string() + " exists already");
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(index.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Ownership is taken before the result code is checked, because SQLite usually hands out a
  // handle even when opening fails, and that handle must still be closed.
  index_.reset(handle);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot create " + index.string());
  // The primary key allows one row per fileID, so adding the same domain and path a second time
  // throws.
  exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)");
  exec("CREATE INDEX FilesDomainIdx ON Files(domain)");
  exec("CREATE INDEX FilesRelativePathIdx ON Files(relativePath)");
  exec("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)");
  // Rows of other domains, which the reader must pass over.
  folder("HomeDomain", "Library");
  folder("CameraRollDomain", "Media");

  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "Device Name", plist_new_string("Test iPhone"));
  plist_dict_set_item(info, "Product Type", plist_new_string("iPhone14,2"));
  plist_dict_set_item(info, "Product Version", plist_new_string("17.5"));
  // The identifier is the last component of the device path: a folder "backups/abc" is recorded as
  // "abc".
  plist_dict_set_item(info, "Unique Identifier", plist_new_string(device_.filename().c_str()));
  writePlist(device_ / "Info.plist", info, false);

  // manifestData_ is still empty at this point, so this first manifest holds just the fixed
  // entries.
  writeManifest();

  plist_t status = plist_new_dict();
  plist_dict_set_item(status, "IsFullBackup", plist_new_bool(1));
  plist_dict_set_item(status, "SnapshotState", plist_new_string("finished"));
  plist_dict_set_item(status, "Version", plist_new_string("3.3"));
  writePlist(device_ / "Status.plist", status, true);
}

BackupBuilder::~BackupBuilder() = default;

void BackupBuilder::writeManifest() {
  plist_t manifest = plist_new_dict();
  plist_dict_set_item(manifest, "IsEncrypted", plist_new_bool(encrypted_ ? 1 : 0));
  plist_dict_set_item(manifest, "Version", plist_new_string("10.0"));
  plist_t lockdown = plist_new_dict();
  plist_dict_set_item(lockdown, "ProductVersion", plist_new_string("17.5"));
  plist_dict_set_item(manifest, "Lockdown", lockdown);
  // The extra entries are set last, so one that uses the name of a fixed key, such as "Version",
  // replaces it.
  for (const auto& [key, data] : manifestData_) {
    plist_dict_set_item(manifest, key.c_str(),
                        plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  writePlist(device_ / "Manifest.plist", manifest, true);
}

// The new map replaces the earlier one instead of merging with it: a key given in a first call but
// not in a second is gone from the rewritten file.
void BackupBuilder::setManifestData(std::map<std::string, std::vector<std::uint8_t>> entries) {
  manifestData_ = std::move(entries);
  writeManifest();
}

// Resetting the pointer closes the database and leaves it null, which is the state addRow tests
// for. A second call does nothing.
void BackupBuilder::closeIndex() { index_.reset(); }

void BackupBuilder::exec(const std::string& sql) { run(index_.get(), sql); }

// Inserts one Files row; `flags` is 1 for a file and 2 for a folder. The record goes in as a
// hexadecimal blob literal, so the bytes 0x62 0x70 become x'6270', and an empty record becomes
// x'', an empty blob rather than NULL.
void BackupBuilder::addRow(const std::string& id, std::string_view domain, std::string_view relativePath, int flags,
                           std::span<const std::uint8_t> record) {
  if (!index_) throw std::runtime_error("the index is closed");
  std::string blob;
  for (const std::uint8_t byte : record) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    blob += pair;
  }
  exec("INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (" + sqlText(id) + ", " + sqlText(domain) +
       ", " + sqlText(relativePath) + ", " + std::to_string(flags) + ", x'" + blob + "')");
}

fs::path BackupBuilder::store(std::string_view domain, std::string_view relativePath, const fs::path& file) {
  const std::string id = fileID(domain, relativePath);
  // Files are spread over subfolders named after the first two hex digits of the id, so an id
  // beginning "3d" lies in the folder "3d". addFile must build the same path.
  const fs::path target = device_ / id.substr(0, 2) / id;
  fs::create_directories(target.parent_path());
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  addRow(id, domain, relativePath, 1, kPlaceholderRecord);
  return target;
}

// Adds the row and makes the parent folder but leaves the file itself unwritten, so a caller can
// put down different bytes, such as encrypted ones.
fs::path BackupBuilder::addFile(std::string_view domain, std::string_view relativePath,
                                std::span<const std::uint8_t> record) {
  const std::string id = fileID(domain, relativePath);
  const fs::path target = device_ / id.substr(0, 2) / id;
  fs::create_directories(target.parent_path());
  addRow(id, domain, relativePath, 1, record);
  return target;
}

// Nothing is created on disk for a folder row. The constructor has already added Library in
// HomeDomain and Media in CameraRollDomain, so repeating either one throws.
void BackupBuilder::folder(std::string_view domain, std::string_view relativePath) {
  addRow(fileID(domain, relativePath), domain, relativePath, 2, kPlaceholderRecord);
}

std::string BackupBuilder::fileID(std::string_view domain, std::string_view relativePath) {
  return sha1Hex(std::string(domain) + "-" + std::string(relativePath));
}

std::map<std::string, std::string> folderDigest(const fs::path& folder) {
  std::map<std::string, std::string> digest;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    // Names are relative to `folder`, so trees at different places can be compared, and the sorted
    // map makes the result independent of the directory's listing order.
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_directory()) {
      digest[name] = "folder";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    digest[name] = sha1Hex(bytes);
  }
  return digest;
}

void writeAddressBook(const fs::path& file, const std::vector<PhonePerson>& people) {
  if (fs::exists(file)) throw std::runtime_error(file.string() + " exists already");
  fs::create_directories(file.parent_path());
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owns the handle from here on, so it is closed on every way out, including the exceptions
  // thrown by run.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(handle, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot create " + file.string());
  run(handle,
      "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT, "
      "Organization TEXT, Department TEXT, Note TEXT, Kind INTEGER, CreationDate INTEGER)");
  run(handle,
      "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER, "
      "label INTEGER, value TEXT)");
  run(handle, "CREATE TABLE ABMultiValueLabel (value TEXT)");
  // This first row gets rowid 1, the number written as `label` in the ABMultiValue rows below.
  run(handle, "INSERT INTO ABMultiValueLabel VALUES ('_$!<Mobile>!$_')");
  for (const PhonePerson& person : people) {
    run(handle, "INSERT INTO ABPerson (First, Last, Organization, Kind) VALUES (" + sqlTextOrNull(person.first) + ", " +
                    sqlTextOrNull(person.last) + ", " + sqlTextOrNull(person.organization) + ", 0)");
    // Read right after the person's insert: each ABMultiValue insert below changes the last rowid,
    // and the values would then be tied to the wrong record.
    const std::string id = std::to_string(sqlite3_last_insert_rowid(handle));
    // A postal address (property 5) that is neither a phone nor an e-mail address.
    run(handle, "INSERT INTO ABMultiValue (record_id, property, identifier, label, value) VALUES (" + id +
                    ", 5, 0, 1, '1 Infinite Loop')");
    for (const std::string& phone : person.phones) {
      run(handle, "INSERT INTO ABMultiValue (record_id, property, identifier, label, value) VALUES (" + id +
                      ", 3, 0, 1, " + sqlText(phone) + ")");
    }
    for (const std::string& email : person.emails) {
      run(handle, "INSERT INTO ABMultiValue (record_id, property, identifier, label, value) VALUES (" + id +
                      ", 4, 0, 1, " + sqlText(email) + ")");
    }
  }
}

}  // namespace vantori::testing
