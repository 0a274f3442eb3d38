#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantori::sqlite {

// True when every byte is below 0x80.
bool isAscii(std::string_view bytes);

// `bytes` as valid UTF-8 (utf8::repair), with a fast path for ASCII.
std::string repaired(std::string_view bytes);

// Throws the connection's last error: DBBusyError naming the database when it stayed locked, else
// DBError with SQLite's message.
[[noreturn]] void throwError(sqlite3* db);

// One prepared statement, finalized on every path; failures throw as throwError does.
class Statement {
 public:
  // Prepares the whole of `sql` (length -1); throws DBError.
  Statement(sqlite3* db, const char* sql);
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds a 64-bit integer to parameter `index` (from 1); throws DBError.
  void bind(int index, std::int64_t value);

  // Makes the statement ready to step again from the start, keeping its bindings; ends its read.
  void reset() noexcept { sqlite3_reset(stmt_); }

  // True with a row ready, false when done; throws DBError on any other outcome.
  bool step();

  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  bool isNull(int column) const { return type(column) == SQLITE_NULL; }
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  int int32(int column) const { return sqlite3_column_int(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }

  // The column's text repaired to valid UTF-8; nothing for NULL.
  std::optional<std::string> text(int column) const;

  // The column's raw text bytes (empty for NULL), not yet repaired.
  std::string_view rawText(int column) const;

  // The column's bytes (empty for NULL or a zero-length blob).
  std::span<const std::uint8_t> blob(int column) const;

 private:
  [[noreturn]] void fail() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace vantori::sqlite
