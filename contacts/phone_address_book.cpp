/*
 * Turns an iPhone address book database into cards in two passes: the first makes a card for each
 * person row and notes its position by row id, the second hands phone numbers and e-mail addresses
 * to those cards. A failure in opening, preparing or stepping gives no result at all, never a
 * partial list.
 */
#include "contacts/phone_address_book.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/files.h"
#include "platform/utf8.h"

namespace vantori::phone_address_book {
namespace {

// These two values are also written out in the query's IN (3, 4); change both together.
constexpr int kPhoneProperty = 3;
constexpr int kEmailProperty = 4;

struct CloseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeDeleter>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

// A text column repaired to valid UTF-8; empty for NULL.
std::string text(sqlite3_stmt* row, int column) {
  // The text is fetched before its byte count because fetching may convert the column to UTF-8,
  // which changes the count.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (bytes == nullptr) return {};
  return utf8::repair(std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column))));
}

}  // namespace

std::optional<std::vector<vcard::Card>> read(const std::filesystem::path& file) {
  {
    // Checked before SQLite opens it: SQLite would wait for good on a FIFO and read a device.
    struct stat info {};
    std::error_code error;
    if (!files::openRegularFile(file, files::Links::Refuse, info, error)) return std::nullopt;
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is checked, since SQLite usually hands back a handle even when opening
  // fails, and it must still be closed. Declared before the statements, so they are finalized
  // first; sqlite3_close refuses while statements remain.
  const std::unique_ptr<sqlite3, CloseDeleter> db(handle);
  if (rc != SQLITE_OK) return std::nullopt;

  const Statement people = prepare(handle, "SELECT ROWID, First, Last, Organization FROM ABPerson ORDER BY ROWID");
  const Statement values = prepare(
      handle, "SELECT record_id, property, value FROM ABMultiValue WHERE property IN (3, 4) AND value IS NOT NULL "
              "ORDER BY record_id, ROWID");
  // A database without these tables or columns fails to prepare and ends here.
  if (!people || !values) return std::nullopt;

  std::vector<vcard::Card> cards;
  std::unordered_map<std::int64_t, std::size_t> byRow;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(people.get())) == SQLITE_ROW) {
    vcard::Card card;
    card.givenName = text(people.get(), 1);
    card.familyName = text(people.get(), 2);
    card.organizationName = text(people.get(), 3);
    // Stores an index, not a pointer, because the growing vector may move its cards. Row ids may
    // have gaps: rows 1 and 5 map to indexes 0 and 1.
    byRow[sqlite3_column_int64(people.get(), 0)] = cards.size();
    cards.push_back(std::move(card));
  }
  if (step != SQLITE_DONE) return std::nullopt;
  while ((step = sqlite3_step(values.get())) == SQLITE_ROW) {
    const auto found = byRow.find(sqlite3_column_int64(values.get(), 0));
    // A value whose person row does not exist is skipped.
    if (found == byRow.end()) continue;
    vcard::Card& card = cards[found->second];
    const int property = sqlite3_column_int(values.get(), 1);
    if (property == kPhoneProperty) card.phoneNumbers.push_back(text(values.get(), 2));
    if (property == kEmailProperty) card.emailAddresses.push_back(text(values.get(), 2));
  }
  if (step != SQLITE_DONE) return std::nullopt;
  return cards;
}

}  // namespace vantori::phone_address_book
