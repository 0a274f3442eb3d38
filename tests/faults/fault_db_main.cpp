// vantori-fault-db: another process working on a Messages database while the fault tests read it.
//   write DB CHAT COUNT   appends COUNT messages to chat CHAT (one transaction each) with the WAL
//                         never checkpointed, prints "wrote FIRST LAST", then keeps the connection
//                         open until its standard input ends; each input line "again N" first
//                         checkpoints the whole WAL and truncates it, so that the next frames are
//                         written from its start, then appends N more and prints "wrote FIRST LAST"
//   loop DB CHAT STOP     appends messages to chat CHAT in small transactions until the file STOP
//                         exists, then prints "wrote COUNT LAST"
//   lock DB exclusive|write [MS]
//                         holds BEGIN EXCLUSIVE (or BEGIN IMMEDIATE with one insert), prints
//                         "locked", and keeps it until its standard input ends (with MS: for MS
//                         milliseconds, then ends the transaction and waits for the end of input)
// Exit status 0 on success, 1 with SQLite's message on standard error otherwise.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection"));
}

Db open(const char* path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr);
  Db db(handle);
  if (rc != SQLITE_OK) fail(handle, std::string("open ") + path);
  // Readers never block this writer for long; waiting beats failing.
  sqlite3_busy_timeout(handle, 5000);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db, sql);
  return Statement(stmt);
}

void step(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) fail(db, sqlite3_sql(stmt));
  sqlite3_reset(stmt);
}

// Appends messages the way Messages does: the row and its chat join in one transaction.
class Appender {
 public:
  Appender(sqlite3* db, std::int64_t chat) : db_(db), chat_(chat) {
    message_ = prepare(db, "INSERT INTO message (guid, text, handle_id, service, date, is_from_me, is_finished) "
                           "VALUES (?1, ?2, 0, 'iMessage', ?3, ?4, 1)");
    join_ = prepare(db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");
  }

  // Appends `count` messages in one transaction; returns the last row id.
  std::int64_t append(int count) {
    exec(db_, "BEGIN IMMEDIATE");
    std::int64_t row = 0;
    for (int i = 0; i < count; ++i) {
      const std::string guid = "FAULT-WRITER-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
      const std::string text = "written while exporting " + std::to_string(counter_);
      // Nanosecond dates as newer releases write them; increasing, like real arrivals.
      const std::int64_t date = 700'000'000'000'000'000 + counter_ * 1'000'000'000;
      sqlite3_bind_text(message_.get(), 1, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message_.get(), 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(message_.get(), 3, date);
      sqlite3_bind_int(message_.get(), 4, static_cast<int>(counter_ % 2));
      step(db_, message_.get());
      row = sqlite3_last_insert_rowid(db_);
      sqlite3_bind_int64(join_.get(), 1, chat_);
      sqlite3_bind_int64(join_.get(), 2, row);
      sqlite3_bind_int64(join_.get(), 3, date);
      step(db_, join_.get());
    }
    exec(db_, "COMMIT");
    return row;
  }

  std::int64_t written() const { return counter_; }

 private:
  sqlite3* db_;
  std::int64_t chat_;
  Statement message_, join_;
  std::int64_t counter_ = 0;
};

void waitForEndOfInput() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

int write(const char* path, std::int64_t chat, int count) {
  Db db = open(path);
  exec(db.get(), "PRAGMA journal_mode=WAL");
  // Everything stays in the WAL file while this connection lives.
  exec(db.get(), "PRAGMA wal_autocheckpoint=0");
  Appender appender(db.get(), chat);
  std::int64_t first = 0, last = 0;
  for (int i = 0; i < count; ++i) {
    last = appender.append(1);
    if (i == 0) first = last;
  }
  std::printf("wrote %lld %lld\n", static_cast<long long>(first), static_cast<long long>(last));
  std::fflush(stdout);
  char line[64];
  for (;;) {
    std::size_t length = 0;
    char c = 0;
    while (length + 1 < sizeof line && ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line[length++] = c;
    if (length == 0) return 0;
    line[length] = '\0';
    const std::string command(line);
    if (!command.starts_with("again ")) throw std::runtime_error("unknown input " + command);
    if (sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
      fail(db.get(), "checkpoint");
    }
    const int more = std::atoi(command.c_str() + 6);
    for (int i = 0; i < more; ++i) {
      last = appender.append(1);
      if (i == 0) first = last;
    }
    std::printf("wrote %lld %lld\n", static_cast<long long>(first), static_cast<long long>(last));
    std::fflush(stdout);
  }
}

int loop(const char* path, std::int64_t chat, const char* stopFile) {
  Db db = open(path);
  exec(db.get(), "PRAGMA journal_mode=WAL");
  // Small checkpoints often, so that readers meet checkpoints as well as WAL frames.
  exec(db.get(), "PRAGMA wal_autocheckpoint=20");
  Appender appender(db.get(), chat);
  std::int64_t last = 0;
  for (int round = 0; ::access(stopFile, F_OK) != 0; ++round) {
    last = appender.append(1 + round % 4);
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (round % 7) * 100));
  }
  std::printf("wrote %lld %lld\n", static_cast<long long>(appender.written()), static_cast<long long>(last));
  return 0;
}

int lock(const char* path, const std::string& kind, std::optional<int> holdMs) {
  Db db = open(path);
  if (kind == "exclusive") {
    exec(db.get(), "BEGIN EXCLUSIVE");
  } else if (kind == "write") {
    exec(db.get(), "BEGIN IMMEDIATE");
    exec(db.get(), "INSERT INTO handle (id, service) VALUES ('locker@example.com', 'iMessage')");
  } else {
    throw std::runtime_error("unknown lock " + kind);
  }
  std::puts("locked");
  std::fflush(stdout);
  if (holdMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*holdMs));
    exec(db.get(), "ROLLBACK");
    waitForEndOfInput();
    return 0;
  }
  waitForEndOfInput();
  exec(db.get(), "ROLLBACK");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 5) return write(argv[2], std::atoll(argv[3]), std::atoi(argv[4]));
    if (command == "loop" && argc == 5) return loop(argv[2], std::atoll(argv[3]), argv[4]);
    if (command == "lock" && argc == 4) return lock(argv[2], argv[3], std::nullopt);
    if (command == "lock" && argc == 5) return lock(argv[2], argv[3], std::atoi(argv[4]));
    std::fputs("usage: vantori-fault-db write DB CHAT COUNT | loop DB CHAT STOP | lock DB exclusive|write [MS]\n",
               stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
