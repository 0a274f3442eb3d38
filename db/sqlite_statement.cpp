#include "db/sqlite_statement.h"

#include <cstring>
#include <utility>

#include "db/db_error.h"
#include "platform/utf8.h"

namespace vantori::sqlite {

void throwError(sqlite3* db) {
  // Still busy after the connection's busy timeout: another program holds the database.
  if ((sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY) {
    const char* file = sqlite3_db_filename(db, "main");
    throw DBBusyError(file != nullptr ? file : "");
  }
  throw DBError(sqlite3_errmsg(db));
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    // A failed prepare may still leave a handle behind (finalize(NULL) is a no-op); it is finalized
    // while the error, read first, unwinds.
    struct Finalize {
      sqlite3_stmt* stmt;
      ~Finalize() { sqlite3_finalize(stmt); }
    } finalize{std::exchange(stmt_, nullptr)};
    throwError(db_);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

std::string_view Statement::rawText(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::text(int column) const {
  if (isNull(column)) return std::nullopt;
  return repaired(rawText(column));
}

bool isAscii(std::string_view bytes) {
  std::size_t i = 0;
  // Eight bytes at a time: most texts and every guid are plain ASCII.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

std::string repaired(std::string_view bytes) {
  if (isAscii(bytes)) return std::string(bytes);
  return utf8::repair(bytes);
}

std::span<const std::uint8_t> Statement::blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

void Statement::fail() const {
  // The message is copied before the destructor finalizes the statement during unwinding.
  throwError(db_);
}

}  // namespace vantori::sqlite
