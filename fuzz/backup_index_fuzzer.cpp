// The backup index lookup (which stored file holds a domain's relative path, by Manifest.db) in a
// scratch device folder:
// - on arbitrary Manifest.db bytes (an input that starts as a SQLite file does): the lookups of
//   the Messages database, its WAL and the address book each give nothing, a path of the device
//   folder's <2 hex>/<40 hex> form, or a BackupError naming the index, the same twice; the index
//   is never changed and nothing appears beside it;
// - on Files rows made from the input (any other input): each lookup gives exactly what the rows
//   say: nothing without a file row (flags 1) of that domain and path, else one such row's file
//   when its fileID is 40 lower-case hex digits, a BackupError when it is not.

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backup/iphone_backup.h"
#include "fuzz/fuzz_support.h"

using namespace vantori;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSqliteHeader = "SQLite format 3";

struct Lookup {
  std::string domain;
  std::string relativePath;
};

// The lookups a backup copy makes.
const Lookup kLookups[] = {{"HomeDomain", "Library/SMS/sms.db"},
                           {"HomeDomain", "Library/SMS/sms.db-wal"},
                           {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"}};

fs::path device() { return fuzzing::scratch() / "device"; }
fs::path index() { return device() / "Manifest.db"; }

// What a lookup gave: nothing, a stored file, or a BackupError.
struct Answer {
  std::optional<fs::path> file;
  bool failed = false;

  bool operator==(const Answer&) const = default;
};

Answer look(const Lookup& lookup) {
  Answer answer;
  try {
    answer.file = backup::storedFile(device(), lookup.domain, lookup.relativePath);
  } catch (const BackupError& error) {
    fuzzing::require(error.path == index(), "a lookup's error names the index");
    fuzzing::require(!error.cause.empty(), "a lookup's error says why");
    answer.failed = true;
  }
  return answer;
}

bool isFileID(std::string_view id) {
  return id.size() == 40 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void requireStoredForm(const Answer& answer) {
  if (!answer.file) return;
  const std::string id = answer.file->filename().string();
  fuzzing::require(isFileID(id), "a stored file is named by 40 lower-case hex digits");
  fuzzing::require(*answer.file == device() / id.substr(0, 2) / id, "a stored file lies at <first two>/<fileID>");
}

// Every entry of the device folder with its bytes.
std::map<std::string, std::string> listing() {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(device())) {
    std::ifstream in(entry.path(), std::ios::binary);
    entries[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return entries;
}

void fromFile(std::string_view bytes) {
  fuzzing::writeFile(index(), bytes);
  const auto before = listing();
  for (const Lookup& lookup : kLookups) {
    const Answer answer = look(lookup);
    requireStoredForm(answer);
    fuzzing::require(look(lookup) == answer, "the same lookup gives the same answer");
  }
  fuzzing::require(listing() == before, "a lookup neither changes the index nor puts anything beside it");
}

// ---- rows ----

struct Row {
  std::string domain;
  std::string relativePath;
  std::int64_t flags = 1;
  std::string fileID;
  bool fileIDAsBlob = false;
};

std::string hex(const std::vector<std::uint8_t>& bytes, const char* digits) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string pick(FuzzedDataProvider& input, std::initializer_list<const char*> usual) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(48);
  return *(usual.begin() + input.ConsumeIntegralInRange<std::size_t>(0, usual.size() - 1));
}

std::vector<Row> rowsOf(FuzzedDataProvider& input) {
  std::vector<Row> rows(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (Row& row : rows) {
    row.domain = pick(input, {"HomeDomain", "homedomain", "HomeDomain ", "MediaDomain", ""});
    row.relativePath = pick(input, {"Library/SMS/sms.db", "Library/SMS/sms.db-wal", "Library/SMS",
                                    "Library/AddressBook/AddressBook.sqlitedb", "library/sms/sms.db"});
    row.flags = input.ConsumeBool() ? input.PickValueInArray<std::int64_t>({1, 2, 4}) : input.ConsumeIntegral<std::int64_t>();
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        row.fileID = hex(input.ConsumeBytes<std::uint8_t>(20), "0123456789abcdef");
        break;
      case 1:
        row.fileID = hex(input.ConsumeBytes<std::uint8_t>(20), "0123456789ABCDEF");
        break;
      case 2:
        // A valid fileID with more after a NUL, as a hostile index might hold.
        row.fileID = hex(input.ConsumeBytes<std::uint8_t>(20), "0123456789abcdef") + std::string(1, '\0') + "/..";
        break;
      default:
        row.fileID = input.ConsumeRandomLengthString(48);
        break;
    }
    row.fileIDAsBlob = input.ConsumeBool();
  }
  return rows;
}

struct CloseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// Writes Manifest.db as backups hold it, with `rows` in its Files table; gives the rows it holds
// (a fileID already taken is not stored twice).
std::vector<Row> writeIndex(const std::vector<Row>& rows) {
  std::error_code ignored;
  fs::remove(index(), ignored);
  sqlite3* handle = nullptr;
  sqlite3_open_v2(index().c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::unique_ptr<sqlite3, CloseDeleter> db(handle);
  fuzzing::require(sqlite3_exec(handle,
                                "PRAGMA page_size = 512; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                                "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                                "flags INTEGER, file BLOB);"
                                "CREATE INDEX FilesDomainIdx ON Files(domain);"
                                "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                                "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);",
                                nullptr, nullptr, nullptr) == SQLITE_OK,
                   "the harness makes its index");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(handle, "INSERT OR IGNORE INTO Files VALUES (?1, ?2, ?3, ?4, x'62706c6973743030')", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeDeleter> insert(raw);
  std::vector<Row> stored;
  for (const Row& row : rows) {
    const int size = static_cast<int>(row.fileID.size());
    if (row.fileIDAsBlob) {
      sqlite3_bind_blob(raw, 1, row.fileID.data(), size, SQLITE_STATIC);
    } else {
      sqlite3_bind_text(raw, 1, row.fileID.data(), size, SQLITE_STATIC);
    }
    sqlite3_bind_text(raw, 2, row.domain.data(), static_cast<int>(row.domain.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 3, row.relativePath.data(), static_cast<int>(row.relativePath.size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw, 4, row.flags);
    fuzzing::require(sqlite3_step(raw) == SQLITE_DONE, "the harness fills its index");
    sqlite3_reset(raw);
    // A text and a blob of the same bytes are different keys.
    if (sqlite3_changes(handle) == 1) stored.push_back(row);
  }
  fuzzing::require(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "the harness fills its index");
  return stored;
}

void fromRows(FuzzedDataProvider& input) {
  const std::vector<Row> stored = writeIndex(rowsOf(input));
  const auto before = listing();
  std::vector<Lookup> lookups(std::begin(kLookups), std::end(kLookups));
  for (const Row& row : stored) lookups.push_back({row.domain, row.relativePath});
  for (const Lookup& lookup : lookups) {
    std::vector<const Row*> matches;
    for (const Row& row : stored) {
      if (row.domain == lookup.domain && row.relativePath == lookup.relativePath && row.flags == 1) matches.push_back(&row);
    }
    const Answer answer = look(lookup);
    if (matches.empty()) {
      fuzzing::require(!answer.failed && !answer.file, "a path without a file row has no stored file");
      continue;
    }
    // Which of several rows of one path is taken is the index's choice; it must be one of them.
    const bool fits = std::any_of(matches.begin(), matches.end(), [&](const Row* row) {
      if (!isFileID(row->fileID)) return answer.failed;
      return answer.file == device() / row->fileID.substr(0, 2) / row->fileID;
    });
    fuzzing::require(fits, "a lookup gives its row's file, or an error when the row names none");
  }
  fuzzing::require(listing() == before, "a lookup neither changes the index nor puts anything beside it");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::create_directories(device());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const fs::directory_entry& entry : fs::directory_iterator(device())) fs::remove_all(entry.path());
  const std::string_view bytes = fuzzing::asText(data, size);
  if (bytes.starts_with(kSqliteHeader)) {
    fromFile(bytes);
  } else {
    FuzzedDataProvider input(data, size);
    fromRows(input);
  }
  return 0;
}
