// The phone address-book reader (AddressBook.sqlitedb) in a scratch folder:
// - on arbitrary file bytes (an input that starts as a SQLite file does): it gives cards or
//   nothing, never crashes, every text valid UTF-8, the same answer twice, the file unchanged;
// - on ABPerson and ABMultiValue rows made from the input (any other input): it gives exactly one
//   card per person in row-id order, with that person's phones (property 3) and e-mail addresses
//   (property 4) in their row order, texts as stored (numbers as decimal text, NULL as empty)
//   repaired to UTF-8, and nothing of values that belong to no person.

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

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

#include "contacts/phone_address_book.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"

using namespace vantori;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSqliteHeader = "SQLite format 3";

fs::path book() { return fuzzing::scratch() / "AddressBook.sqlitedb"; }

void removeBook() {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(book().string() + suffix, ignored);
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void requireText(const std::string& text, const char* what) { fuzzing::require(utf8::isValid(text), what); }

void requireValid(const std::vector<vcard::Card>& cards) {
  for (const vcard::Card& card : cards) {
    requireText(card.givenName, "a given name is valid UTF-8");
    requireText(card.familyName, "a family name is valid UTF-8");
    requireText(card.organizationName, "an organisation is valid UTF-8");
    for (const std::string& phone : card.phoneNumbers) requireText(phone, "a phone number is valid UTF-8");
    for (const std::string& address : card.emailAddresses) requireText(address, "an e-mail address is valid UTF-8");
  }
}

void fromFile(std::string_view bytes) {
  fuzzing::writeFile(book(), bytes);
  const auto cards = phone_address_book::read(book());
  if (cards) requireValid(*cards);
  fuzzing::require(phone_address_book::read(book()) == cards, "the same file gives the same cards");
  fuzzing::require(bytesOf(book()) == bytes, "reading leaves the address book as it was");
}

// ---- rows ----

// A value as a column may hold it.
struct Value {
  enum class Kind { Null, Text, Integer, Blob } kind = Kind::Null;
  std::string text;
  std::int64_t integer = 0;

  void bind(sqlite3_stmt* statement, int at) const {
    switch (kind) {
      case Kind::Null:
        sqlite3_bind_null(statement, at);
        break;
      case Kind::Text:
        sqlite3_bind_text(statement, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        break;
      case Kind::Integer:
        sqlite3_bind_int64(statement, at, integer);
        break;
      case Kind::Blob:
        sqlite3_bind_blob(statement, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        break;
    }
  }
  // What a TEXT column gives back as text: numbers are stored as their decimal text.
  std::string read() const { return kind == Kind::Integer ? std::to_string(integer) : text; }
};

Value valueOf(FuzzedDataProvider& input) {
  Value value;
  value.kind = static_cast<Value::Kind>(input.ConsumeIntegralInRange(0, 3));
  if (value.kind == Value::Kind::Integer) value.integer = input.ConsumeIntegral<std::int64_t>();
  if (value.kind == Value::Kind::Text || value.kind == Value::Kind::Blob) value.text = input.ConsumeRandomLengthString(40);
  return value;
}

struct Person {
  std::int64_t rowID = 0;
  Value first, last, organization;
};

struct MultiValue {
  std::int64_t recordID = 0;
  std::int64_t property = 0;
  Value value;
};

struct CloseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeDeleter>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  fuzzing::require(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK, "the harness prepares its inserts");
  return Statement(raw);
}

void run(const Statement& statement) {
  fuzzing::require(sqlite3_step(statement.get()) == SQLITE_DONE, "the harness fills its address book");
  sqlite3_reset(statement.get());
}

// The address book as the phone keeps it (the columns the reader reads among others), with the
// people (each row id once) and values in input order.
void writeBook(std::vector<Person>& people, const std::vector<MultiValue>& values) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(book().c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::unique_ptr<sqlite3, CloseDeleter> db(handle);
  fuzzing::require(sqlite3_exec(handle,
                                "PRAGMA page_size = 512; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                                "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, "
                                "Middle TEXT, Organization TEXT, Kind INTEGER);"
                                "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, "
                                "identifier INTEGER, label INTEGER, value TEXT);",
                                nullptr, nullptr, nullptr) == SQLITE_OK,
                   "the harness makes its address book");
  const Statement person =
      prepare(handle, "INSERT OR IGNORE INTO ABPerson (ROWID, First, Last, Middle, Organization, Kind) "
                      "VALUES (?1, ?2, ?3, 'M', ?4, 0)");
  std::vector<Person> stored;
  for (const Person& p : people) {
    sqlite3_bind_int64(person.get(), 1, p.rowID);
    p.first.bind(person.get(), 2);
    p.last.bind(person.get(), 3);
    p.organization.bind(person.get(), 4);
    run(person);
    if (sqlite3_changes(handle) == 1) stored.push_back(p);
  }
  people = std::move(stored);
  const Statement value =
      prepare(handle, "INSERT INTO ABMultiValue (record_id, property, identifier, label, value) VALUES (?1, ?2, 0, 1, ?3)");
  for (const MultiValue& v : values) {
    sqlite3_bind_int64(value.get(), 1, v.recordID);
    sqlite3_bind_int64(value.get(), 2, v.property);
    v.value.bind(value.get(), 3);
    run(value);
  }
  fuzzing::require(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK,
                   "the harness fills its address book");
}

void fromRows(FuzzedDataProvider& input) {
  std::vector<Person> people(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (Person& person : people) {
    person.rowID = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(-2, 8)
                                       : input.ConsumeIntegral<std::int64_t>();
    person.first = valueOf(input);
    person.last = valueOf(input);
    person.organization = valueOf(input);
  }
  std::vector<MultiValue> values(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (MultiValue& value : values) {
    value.recordID = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(-2, 8)
                                         : input.ConsumeIntegral<std::int64_t>();
    value.property = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(2, 5)
                                         : input.ConsumeIntegral<std::int64_t>();
    value.value = valueOf(input);
  }
  writeBook(people, values);

  // The cards by their definition: people by row id; each person's values in row order.
  std::map<std::int64_t, vcard::Card> byRow;
  for (const Person& person : people) {
    vcard::Card& card = byRow[person.rowID];
    card.givenName = utf8::repair(person.first.read());
    card.familyName = utf8::repair(person.last.read());
    card.organizationName = utf8::repair(person.organization.read());
  }
  // Row order within a person is insertion order here (UIDs count up).
  for (const MultiValue& value : values) {
    const auto card = byRow.find(value.recordID);
    if (card == byRow.end() || value.value.kind == Value::Kind::Null) continue;
    if (value.property == 3) card->second.phoneNumbers.push_back(utf8::repair(value.value.read()));
    if (value.property == 4) card->second.emailAddresses.push_back(utf8::repair(value.value.read()));
  }
  std::vector<vcard::Card> expected;
  for (auto& [row, card] : byRow) expected.push_back(std::move(card));

  const auto cards = phone_address_book::read(book());
  fuzzing::require(cards.has_value(), "an address book of the phone's tables is read");
  fuzzing::require(*cards == expected, "the cards are the people with their phones and e-mail addresses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  removeBook();
  const std::string_view bytes = fuzzing::asText(data, size);
  if (bytes.starts_with(kSqliteHeader)) {
    fromFile(bytes);
  } else {
    FuzzedDataProvider input(data, size);
    fromRows(input);
  }
  removeBook();
  return 0;
}
