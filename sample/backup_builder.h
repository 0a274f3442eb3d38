#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace vantori::testing {

// The device folder of an iPhone backup as idevicebackup2 leaves it: Manifest.db with its Files
// table, Info.plist (XML), Manifest.plist and Status.plist (binary), and each stored file at
// <first two characters of its fileID>/<fileID>, fileID being the SHA-1 of domain + "-" +
// relativePath. Failures throw std::runtime_error. One thread.
class BackupBuilder {
 public:
  // Creates `device` (parents too) with the index and the three plists; Manifest.plist says
  // IsEncrypted = `encrypted`. The index is built at `index` when one is given (a writer of
  // encrypted backups encrypts it into the device folder later), else at device/Manifest.db.
  explicit BackupBuilder(std::filesystem::path device, bool encrypted = false, std::filesystem::path index = {});
  ~BackupBuilder();
  BackupBuilder(const BackupBuilder&) = delete;
  BackupBuilder& operator=(const BackupBuilder&) = delete;

  // Stores a copy of `file` as `relativePath` of `domain` (a Files row, flags 1); returns where
  // the stored file lies.
  std::filesystem::path store(std::string_view domain, std::string_view relativePath, const std::filesystem::path& file);

  // A Files row for a folder (flags 2), as real backups hold for Library/SMS and the like.
  void folder(std::string_view domain, std::string_view relativePath);

  // A Files row (flags 1) whose file column is `record`; returns where its stored file belongs
  // (the folder made), for the caller to write.
  std::filesystem::path addFile(std::string_view domain, std::string_view relativePath,
                                std::span<const std::uint8_t> record);

  // Rewrites Manifest.plist with these data entries added to its top level (BackupKeyBag, ...).
  void setManifestData(std::map<std::string, std::vector<std::uint8_t>> entries);

  // Closes the index so that its file is complete; nothing may be stored after it.
  void closeIndex();

  const std::filesystem::path& device() const { return device_; }

  // SHA-1 of domain + "-" + relativePath, in lower-case hex.
  static std::string fileID(std::string_view domain, std::string_view relativePath);

 private:
  struct CloseDeleter {
    void operator()(sqlite3* db) const noexcept;
  };
  void exec(const std::string& sql);
  void addRow(const std::string& id, std::string_view domain, std::string_view relativePath, int flags,
              std::span<const std::uint8_t> record);
  void writeManifest();

  std::filesystem::path device_;
  bool encrypted_;
  std::map<std::string, std::vector<std::uint8_t>> manifestData_;
  std::unique_ptr<sqlite3, CloseDeleter> index_;
};

// Every entry under `folder` (relative path) with the SHA-1 of its bytes, "folder" for a folder:
// compare two of these to see that nothing was changed, added or removed.
std::map<std::string, std::string> folderDigest(const std::filesystem::path& folder);

// One person of an iPhone address book.
struct PhonePerson {
  std::optional<std::string> first = {};
  std::optional<std::string> last = {};
  std::optional<std::string> organization = {};
  std::vector<std::string> phones = {};
  std::vector<std::string> emails = {};
};

// Writes an AddressBook.sqlitedb with the tables the phone keeps (ABPerson: ROWID, First, Last,
// Organization; ABMultiValue: record_id, property 3 for phones and 4 for e-mail, value), plus a
// few columns and rows the reader must ignore. `file` must not exist.
void writeAddressBook(const std::filesystem::path& file, const std::vector<PhonePerson>& people);

}  // namespace vantori::testing
