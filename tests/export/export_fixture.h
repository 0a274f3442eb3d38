#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/chat_info.h"
#include "sample/encrypted_backup_builder.h"

namespace vantori::testing {

// The small Messages history of the golden export, written into the fixture home's database, with
// an address book that knows Ada: chat 1 (group "iMessage;+;chat100", members Ada and Bob) holds
// one row of every kind; chat 2 ("iMessage;-;+442079460018", no members, identifier
// "+44 20 7946 0018") holds one incoming row without a handle.
void writeGoldenHistory(const std::filesystem::path& database, const std::filesystem::path& contactsFolder);

// The same history as an iPhone backup's device folder `device` (built through `scratch`): its
// sms.db holds M1 to M5, its sms.db-wal M6 to M11; its AddressBook.sqlitedb knows Ada as the vCard
// does. Returns `device`.
std::filesystem::path writeGoldenBackup(const std::filesystem::path& device, const std::filesystem::path& scratch);

// The same backup encrypted as `encryption` says (the sample writer's); its files decrypt to the
// bytes writeGoldenBackup stores. Returns `device`.
std::filesystem::path writeGoldenEncryptedBackup(const std::filesystem::path& device,
                                                 const std::filesystem::path& scratch, BackupEncryption encryption);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The "id" member of every line of a JSON-lines file, in order.
std::vector<std::string> recordIDs(const std::filesystem::path& path);

}  // namespace vantori::testing
