// What reading a WAL-mode Messages history where it lies costs, against today's reader in the same
// run: opening a 1,000,000-message history whose -wal holds 50 MB, through the reader (its WAL
// index rebuilt in memory, nothing made beside the file) and through today's plain read-only open
// on a writable folder (which makes a -shm there and keeps its index between opens); a tick after
// 10 new messages (reader, followed chat list, the new rows of the chat) on that history, whose
// -wal grows, and on a rollback-journal copy of it; and what the other way out, a private copy of
// the files, would cost. Set VANTORI_BENCH_DB to a path to keep the generated history there
// between runs (it is made when missing).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/chat_list_follower.h"
#include "db/message_query.h"
#include "db/messages_db.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vantori;

constexpr std::uintmax_t kWalBytes = 50u << 20;

// A history that grows by 10 messages of one chat at a time, written by a connection of its own that
// never checkpoints (so that a WAL history's -wal keeps every new frame).
struct History {
  fs::path database;
  std::int64_t chat = 0;
  std::int64_t next = 0;
  std::int64_t lastRow = 0;

  void add(int count) {
    sqlite3* writer = nullptr;
    if (sqlite3_open_v2(database.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    std::string sql = "PRAGMA wal_autocheckpoint = 0; BEGIN;";
    for (int i = 0; i < count; ++i, ++next) {
      sql += "INSERT INTO message (guid, text, date, handle_id) VALUES ('source-bench-" + std::to_string(next) +
             "', 'a new message with some text in it', " +
             std::to_string((testing::kSampleBaseSeconds + next) * 1'000'000'000LL) + ", 0);";
      sql += "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (" + std::to_string(chat) +
             ", last_insert_rowid(), 0);";
    }
    sql += "COMMIT;";
    if (sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(writer);
  }
};

// Today's reader as it opened: the default file system, read-only, probe, tuning.
sqlite3* openToday(const fs::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, sql::kProbe, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY", nullptr,
               nullptr, nullptr);
  return db;
}

void openNow(benchmark::State& state, const History* h) {
  for (auto _ : state) benchmark::DoNotOptimize(MessagesDB(h->database.string()));
}

// `first`: as the first open in the folder, which makes the -shm and builds its index.
void openTodayBench(benchmark::State& state, const History* h, bool first) {
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      fs::remove(h->database.string() + "-shm");
      state.ResumeTiming();
    }
    sqlite3_close(openToday(h->database));
  }
}

// Copies `from` to `to` in the kernel.
void copyFile(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat info {};
  if (in < 0 || out < 0 || ::fstat(in, &info) != 0) std::abort();
  for (off_t left = info.st_size; left > 0;) {
    const ssize_t done = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
    if (done <= 0) std::abort();
    left -= done;
  }
  ::close(in);
  ::close(out);
}

// The private copy a reader would take: the whole database and its -wal, or the -wal alone (what
// every tick after new messages would copy at least).
void copyBench(benchmark::State& state, const History* h, const fs::path* cache, bool whole) {
  for (auto _ : state) {
    if (whole) copyFile(h->database, *cache / "chat.db");
    copyFile(h->database.string() + "-wal", *cache / "chat.db-wal");
  }
}

// What the program does once 10 messages have come: a reader, the followed chat list, the new rows.
void tickAfterTen(benchmark::State& state, History* h) {
  ChatListFollower follower;
  {
    const MessagesDB db(h->database.string());
    follower.chats(db);
    h->lastRow = db.messages(h->chat, h->lastRow).back().rowID;
  }
  for (auto _ : state) {
    state.PauseTiming();
    h->add(10);
    state.ResumeTiming();
    const MessagesDB db(h->database.string());
    benchmark::DoNotOptimize(follower.chats(db));
    const auto rows = db.messages(h->chat, h->lastRow);
    if (rows.size() != 10 || follower.lastWasFull()) state.SkipWithError("the tick did not follow the new rows");
    h->lastRow = rows.back().rowID;
  }
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const testing::TempDir scratch;
  fs::path large = scratch.path() / "large.db";
  if (const char* kept = std::getenv("VANTORI_BENCH_DB"); kept != nullptr && kept[0] != '\0') {
    large = fs::absolute(kept);
  }
  if (!fs::exists(large)) {
    std::fprintf(stderr, "generating %s ...\n", large.c_str());
    testing::writeLargeMessagesDb(large);
  }
  std::int64_t largest = 0;
  {
    std::int64_t most = 0;
    for (const auto& chat : MessagesDB(large.string()).chats()) {
      if (chat.messageCount > most) {
        most = chat.messageCount;
        largest = chat.id;
      }
    }
  }

  History wal{scratch.path() / "wal" / "chat.db", largest};
  History rollback{scratch.path() / "rollback" / "chat.db", largest};
  for (History* h : {&wal, &rollback}) {
    fs::create_directories(h->database.parent_path());
    fs::copy_file(large, h->database);
  }
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(wal.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  std::fprintf(stderr, "filling the -wal to %ju MB ...\n", kWalBytes >> 20);
  std::int64_t inWal = 0;
  while (!fs::exists(wal.database.string() + "-wal") || fs::file_size(wal.database.string() + "-wal") < kWalBytes) {
    wal.add(2000);
    rollback.add(2000);
    inWal += 2000;
  }
  // A copied folder: no -shm beside the file.
  fs::remove(wal.database.string() + "-shm");
  const auto walSize = fs::file_size(wal.database.string() + "-wal");
  std::fprintf(stderr, "history: %ju MB file, %ju MB -wal holding %lld messages\n", fs::file_size(wal.database) >> 20,
               walSize >> 20, static_cast<long long>(inWal));

  const fs::path cache = scratch.path() / "cache";
  fs::create_directories(cache);
  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("open/now", openNow, &wal)->Unit(ms);
  benchmark::RegisterBenchmark("open/today_first_in_folder", openTodayBench, &wal, true)->Unit(ms);
  benchmark::RegisterBenchmark("open/today", openTodayBench, &wal, false)->Unit(ms);
  benchmark::RegisterBenchmark("private_copy/file_and_wal", copyBench, &wal, &cache, true)->Unit(ms)->Iterations(3);
  benchmark::RegisterBenchmark("private_copy/wal", copyBench, &wal, &cache, false)->Unit(ms);
  benchmark::RegisterBenchmark("tick_after_10/wal", tickAfterTen, &wal)->Unit(ms)->Iterations(20);
  benchmark::RegisterBenchmark("tick_after_10/rollback", tickAfterTen, &rollback)->Unit(ms)->Iterations(20);

  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto t = [&](const char* name) { return reporter.seconds(name); };
  std::printf("\n[1,000,000 messages, %ju MB -wal]\n", walSize >> 20);
  // Today's open rebuilds its index too: the -shm it left is reset by the next first connection.
  std::printf("  open where it lies: %.1f ms = %.2fx today's open with the -shm it left (%.1f ms), %.2fx today's "
              "first open in the folder (%.1f ms)\n",
              t("open/now") * 1e3, ratio(t("open/now"), t("open/today")), t("open/today") * 1e3,
              ratio(t("open/now"), t("open/today_first_in_folder")), t("open/today_first_in_folder") * 1e3);
  std::printf("  a private copy instead: %.0f ms for the file and its -wal (%.1fx the open), %.1f ms for the -wal "
              "alone (%.2fx)\n",
              t("private_copy/file_and_wal") * 1e3, ratio(t("private_copy/file_and_wal"), t("open/now")),
              t("private_copy/wal") * 1e3, ratio(t("private_copy/wal"), t("open/now")));
  std::printf("  tick after 10 new messages: %.1f ms with the -wal = %.2fx the rollback-journal copy (%.2f ms)\n",
              t("tick_after_10/wal") * 1e3, ratio(t("tick_after_10/wal"), t("tick_after_10/rollback")),
              t("tick_after_10/rollback") * 1e3);
  return 0;
}
