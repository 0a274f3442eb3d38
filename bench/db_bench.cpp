// Speed of the Messages database reader on a generated history of 1,000,000 messages, each against
// a bare SQLite loop over the same query in the same run: five interleaved repetitions each, the
// fastest counting, and a closing summary of the ratios. Set VANTORI_BENCH_DB to a path to keep the
// generated database there between runs (it is made when missing).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/message_query.h"
#include "db/messages_db.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"

namespace {

using vantori::MessagesDB;

// Deleter behind Connection. sqlite3_close refuses a connection that still has unfinalized
// statements, so code using one must finalize first; stepBare does so before it returns.
struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Close>;

Connection openBare(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection object even when the open fails, and it has to be
    // released; sqlite3_close does nothing for a null pointer.
    sqlite3_close(db);
    return nullptr;
  }
  return Connection(db);
}

// Prepares, steps and finalizes `sql`, touching every column as the reader does; returns the rows.
template <typename Touch>
std::int64_t stepBare(sqlite3* db, const char* sql, std::optional<std::int64_t> p1, std::optional<std::int64_t> p2,
                      Touch touch) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  // Parameter numbers start at 1. An empty optional leaves its parameter unbound, which SQLite
  // reads as NULL.
  if (p1) sqlite3_bind_int64(stmt, 1, *p1);
  if (p2) sqlite3_bind_int64(stmt, 2, *p2);
  std::int64_t rows = 0;
  int rc;
  // The last result code outlives the loop so that the normal end, SQLITE_DONE, can be told from
  // an error. An error aborts, because the time of a partly read result would make the ratio
  // meaningless.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    touch(stmt);
    ++rows;
  }
  if (rc != SQLITE_DONE) std::abort();
  sqlite3_finalize(stmt);
  return rows;
}

// Fetching the text first makes SQLite convert the value to UTF-8 if needed, so the byte count
// that follows describes that form. A NULL column gives a null pointer and length 0.
std::int64_t textLength(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  benchmark::DoNotOptimize(text);
  return sqlite3_column_bytes(stmt, column);
}

std::string messageQueryFor(sqlite3* db) {
  const auto columns = [&](const char* table) {
    std::set<std::string> names;
    stepBare(db, (std::string("PRAGMA table_info(") + table + ")").c_str(), std::nullopt, std::nullopt,
             [&](sqlite3_stmt* s) { names.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))); });
    return names;
  };
  return vantori::sql::messageQuery(columns("message"), columns("attachment"), columns("message_attachment_join"));
}

// Must be complete before main registers the benchmarks: RegisterBenchmark captures its extra
// arguments by value, so a later change would not reach them.
struct Setup {
  std::string path;
  std::int64_t largest = 0;
  std::int64_t largestRows = 0;
  std::int64_t maxRowID = 0;
};

void chatsReader(benchmark::State& state, const Setup& setup) {
  MessagesDB reader(setup.path);
  for (auto _ : state) benchmark::DoNotOptimize(reader.chats());
}

void chatsBaseline(benchmark::State& state, const Setup& setup) {
  const Connection db = openBare(setup.path);
  for (auto _ : state) {
    // The column values are summed and the sum handed to DoNotOptimize, so the compiler cannot
    // drop the reads.
    std::int64_t sum = 0;
    stepBare(db.get(), vantori::sql::kMembers, std::nullopt, std::nullopt, [&](sqlite3_stmt* s) {
      sum += sqlite3_column_int64(s, 0) + textLength(s, 1);
    });
    stepBare(db.get(), vantori::sql::kChats, std::nullopt, std::nullopt, [&](sqlite3_stmt* s) {
      sum += sqlite3_column_int64(s, 0) + textLength(s, 1) + textLength(s, 2) + textLength(s, 3) +
             sqlite3_column_int(s, 4) + sqlite3_column_int64(s, 5) + sqlite3_column_int64(s, 6);
    });
    benchmark::DoNotOptimize(sum);
  }
}

// Serves two benchmarks: `after` 0 reads the whole chat, while setup.maxRowID starts behind its
// newest row and so measures a call that finds nothing new.
void messagesReader(benchmark::State& state, const Setup& setup, std::int64_t after) {
  MessagesDB reader(setup.path);
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto result = reader.messages(setup.largest, after);
    rows = static_cast<std::int64_t>(result.size());
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  // The flag multiplies the value by the iteration count and divides by the measured time: 1,000
  // rows in each of 50 iterations over 2 s show as 25,000 rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void messagesBaseline(benchmark::State& state, const Setup& setup) {
  const Connection db = openBare(setup.path);
  const std::string query = messageQueryFor(db.get());
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::int64_t sum = 0;
    rows = stepBare(db.get(), query.c_str(), setup.largest, 0, [&](sqlite3_stmt* s) {
      sum += sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 1) + sqlite3_column_int(s, 2) + textLength(s, 3) +
             textLength(s, 4) + sqlite3_column_bytes(s, 5) + sqlite3_column_int(s, 6) + sqlite3_column_int(s, 7) +
             textLength(s, 8) + textLength(s, 9) + sqlite3_column_int(s, 10) + sqlite3_column_int(s, 11);
      benchmark::DoNotOptimize(sqlite3_column_blob(s, 5));
    });
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// The guid query that resolves reactions and replies, stepped bare: the part of a full read that the
// message query's baseline does not contain.
void guidsBaseline(benchmark::State& state, const Setup& setup) {
  const Connection db = openBare(setup.path);
  for (auto _ : state) {
    std::int64_t sum = 0;
    stepBare(db.get(), vantori::sql::kGuids, setup.largest, std::nullopt,
             [&](sqlite3_stmt* s) { sum += textLength(s, 0) + sqlite3_column_int64(s, 1); });
    benchmark::DoNotOptimize(sum);
  }
}

// Keeps each benchmark's mean real time per iteration for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Leaving a failed run out makes time() return 0 for it, and main drops the ratios that
      // would divide by it.
      if (run.error_occurred) continue;
      // With repetitions the fastest one counts, as the one least disturbed by other work.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (single || fastest) {
        // function_name is the registered name without suffixes such as the repetition count, so
        // main can look it up unchanged. The adjusted time is in the run's own unit; dividing by
        // the unit's multiplier gives seconds: 12.5 ms / 1000 = 0.0125.
        times_[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> times_;  // seconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the reader and its baselines run interleaved, so that other load on the machine
  // falls on both alike; an explicit flag on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Goes right behind the program name and so ahead of the user's flags, since the last setting of
  // a flag counts. The vector holds a pointer into `interleave`, which must therefore outlive
  // Initialize.
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Declared at this level, not inside the branch below, so that the folder's owner outlives the
  // benchmarks that open the database in it.
  std::optional<vantori::testing::TempDir> scratch;
  Setup setup;
  if (const char* kept = std::getenv("VANTORI_BENCH_DB"); kept != nullptr && kept[0] != '\0') {
    setup.path = kept;
  } else {
    scratch.emplace();
    setup.path = (scratch->path() / "chat.db").string();
  }
  if (!std::filesystem::exists(setup.path)) {
    std::fprintf(stderr, "generating %s ...\n", setup.path.c_str());
    vantori::testing::writeLargeMessagesDb(setup.path);
  }
  {
    MessagesDB reader(setup.path);
    for (const auto& chat : reader.chats()) {
      // The strict comparison keeps the first of several equally large chats. With no chat above 0
      // messages, `largest` stays 0.
      if (chat.messageCount > setup.largestRows) {
        setup.largestRows = chat.messageCount;
        setup.largest = chat.id;
      }
    }
    const auto rows = reader.messages(setup.largest, 0);
    // Takes the maximum over the rows instead of the last one, so it does not depend on the order
    // in which messages() returns them.
    for (const auto& row : rows) setup.maxRowID = std::max(setup.maxRowID, row.rowID);
  }
  std::fprintf(stderr, "largest chat %lld: %lld messages, last row %lld\n", static_cast<long long>(setup.largest),
               static_cast<long long>(setup.largestRows), static_cast<long long>(setup.maxRowID));

  const auto fastest = [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); };
  const auto add = [&](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit) {
    // The name "min" is what SummaryReporter looks for among the aggregates; if the two differed,
    // five repetitions would leave no time for the summary.
    b->Unit(unit)->Repetitions(5)->DisplayAggregatesOnly(true)->ComputeStatistics("min", fastest);
  };
  add(benchmark::RegisterBenchmark("chats/reader", chatsReader, setup), benchmark::kMillisecond);
  add(benchmark::RegisterBenchmark("chats/baseline", chatsBaseline, setup), benchmark::kMillisecond);
  add(benchmark::RegisterBenchmark("messages_full/reader", messagesReader, setup, 0), benchmark::kMillisecond);
  add(benchmark::RegisterBenchmark("messages_full/baseline", messagesBaseline, setup), benchmark::kMillisecond);
  add(benchmark::RegisterBenchmark("guid_query/baseline", guidsBaseline, setup), benchmark::kMillisecond);
  add(benchmark::RegisterBenchmark("messages_no_new_rows/reader", messagesReader, setup, setup.maxRowID),
      benchmark::kMicrosecond);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double chats = reporter.time("chats/reader"), chatsBase = reporter.time("chats/baseline");
  const double full = reporter.time("messages_full/reader"), fullBase = reporter.time("messages_full/baseline");
  const double none = reporter.time("messages_no_new_rows/reader");
  if (chatsBase > 0) std::printf("chats() vs bare loop: %.2fx (target <= 1.30x)\n", chats / chatsBase);
  if (fullBase > 0) std::printf("messages(largest, 0) vs bare loop: %.2fx (target <= 1.30x)\n", full / fullBase);
  const double guids = reporter.time("guid_query/baseline");
  if (fullBase > 0 && guids > 0) {
    std::printf("  of which the guid query alone (stepped bare) is %.2fx of that baseline\n", guids / fullBase);
  }
  // Here the full read is the numerator: 200 ms against 0.5 ms prints 400x.
  if (none > 0 && full > 0) {
    std::printf("messages(largest, maxRowID) is %.0fx cheaper than messages(largest, 0) (target >= 100x)\n",
                full / none);
  }
  return 0;
}
