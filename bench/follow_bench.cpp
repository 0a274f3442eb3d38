// Costs that follow what is new, each beside today's path measured in the same run: an automatic-
// export check with nothing changed, a chat-list reload after 10 new messages, a run with nothing
// new over every chat, the first export of the largest chat (both against a bare loop over the
// queries a run needs), and the bytes of temporary files a run writes. On the large history
// (VANTORI_BENCH_DB, made when missing: 1,000,000 messages over 200 chats) and on a generated
// 100,000-message one over 2,000 chats.

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/chat_list_follower.h"
#include "db/message_query.h"
#include "db/messages_db.h"
#include "export/exporter.h"
#include "export/run_signature.h"
#include "sample/messages_db_builder.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"
#include "export/export_store.h"
#include "storage/paths.h"
#include "session/places.h"

namespace {

namespace fs = std::filesystem;
using namespace vantori;

// The places of this process's environment, which the benchmark set up for itself.
Places benchPlaces() { return Places::from(processEnvironment()); }

// ---- Bytes written to SQLite's temporary files: a VFS that forwards to the default one and counts.

std::atomic<long long> temporaryBytes{0};
// Set once by installCountingVfs; xOpen passes it on as the VFS argument, so the default VFS sees
// its own object and not the counting copy.
sqlite3_vfs* realVfs = nullptr;

// Header placed in front of the default VFS's own file object, both in one block that SQLite
// allocates from szOsFile. `base` has to stay the first member, because SQLite's sqlite3_file
// pointer is cast to this type. real() is the address just past the header: with a 16-byte header,
// the real file starts at byte 16.
struct CountingFile {
  sqlite3_file base;
  bool temporary;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
CountingFile* counted(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }
// Method table of the wrapped file. The functions below look it up per call and pass the inner
// file, since the real methods would misread the header as their own fields.
const sqlite3_io_methods* realMethods(sqlite3_file* f) { return counted(f)->real()->pMethods; }

int xClose(sqlite3_file* f) { return realMethods(f)->xClose(counted(f)->real()); }
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return realMethods(f)->xRead(counted(f)->real(), b, n, o); }
// Adds the requested length before forwarding, whatever the write then returns. The total is
// shared by the connections of the whole process, so main resets it before each measurement.
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (counted(f)->temporary) temporaryBytes += n;
  return realMethods(f)->xWrite(counted(f)->real(), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return realMethods(f)->xTruncate(counted(f)->real(), s); }
int xSync(sqlite3_file* f, int flags) { return realMethods(f)->xSync(counted(f)->real(), flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* s) { return realMethods(f)->xFileSize(counted(f)->real(), s); }
int xLock(sqlite3_file* f, int l) { return realMethods(f)->xLock(counted(f)->real(), l); }
int xUnlock(sqlite3_file* f, int l) { return realMethods(f)->xUnlock(counted(f)->real(), l); }
int xCheck(sqlite3_file* f, int* r) { return realMethods(f)->xCheckReservedLock(counted(f)->real(), r); }
int xControl(sqlite3_file* f, int op, void* a) { return realMethods(f)->xFileControl(counted(f)->real(), op, a); }
int xSector(sqlite3_file* f) { return realMethods(f)->xSectorSize(counted(f)->real()); }
int xDevice(sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(counted(f)->real()); }
int xShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return realMethods(f)->xShmMap(counted(f)->real(), i, s, e, p);
}
int xShmLock(sqlite3_file* f, int o, int n, int fl) { return realMethods(f)->xShmLock(counted(f)->real(), o, n, fl); }
void xShmBarrier(sqlite3_file* f) { realMethods(f)->xShmBarrier(counted(f)->real()); }
int xShmUnmap(sqlite3_file* f, int d) { return realMethods(f)->xShmUnmap(counted(f)->real(), d); }
// Serves memory-mapped reads, which a connection uses once mmap_size is set; without this pair
// such reads could not go through the wrapper.
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return realMethods(f)->xFetch(counted(f)->real(), o, n, p); }
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return realMethods(f)->xUnfetch(counted(f)->real(), o, p); }

// The leading 3 is the table's version and tells SQLite that the shared-memory and fetch methods
// are present. They forward without a check, so the default VFS's files must offer version 3 as
// well. The order of the entries is fixed by SQLite's struct.
const sqlite3_io_methods kCountingMethods = {3,       xClose,   xRead,     xWrite,      xTruncate, xSync,
                                             xFileSize, xLock,  xUnlock,   xCheck,      xControl,  xSector,
                                             xDevice, xShmMap,  xShmLock,  xShmBarrier, xShmUnmap, xFetch,
                                             xUnfetch};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  CountingFile* file = counted(f);
  // SQLite passes a null name when the VFS is to choose one for a temporary file. The flags also
  // catch temporary databases, temporary journals, subjournals and transient databases; main
  // databases, their journals and WAL files are not counted.
  file->temporary = name == nullptr || (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                                 SQLITE_OPEN_TRANSIENT_DB)) != 0;
  const int rc = realVfs->xOpen(realVfs, name, file->real(), flags, outFlags);
  // SQLite calls xClose after a failed open if pMethods is set. Copying the null from the real
  // file prevents that call, which would otherwise be forwarded through a null table.
  f->pMethods = file->real()->pMethods == nullptr ? nullptr : &kCountingMethods;
  return rc;
}

// Has static storage because SQLite keeps the pointer it is given at registration.
sqlite3_vfs countingVfs;

// Copies the default VFS, so everything but opening files works as before, then replaces the name,
// the file size and xOpen. The size must cover header and real file: 16 + 120 bytes, for instance,
// makes 136. Registering with 1 makes it the default for later connections that name no VFS,
// including those MessagesDB opens.
void installCountingVfs() {
  realVfs = sqlite3_vfs_find(nullptr);
  countingVfs = *realVfs;
  countingVfs.zName = "counting";
  countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + realVfs->szOsFile;
  countingVfs.xOpen = xOpen;
  sqlite3_vfs_register(&countingVfs, 1);
}

// ---- Histories.

struct History {
  // Part of the benchmark names, of the folder names and of the keys under which main stores
  // temporary-file bytes, so the two histories need different labels.
  std::string label = {};
  fs::path database = {};
  fs::path support = {};  // the state file's folder for this history
  fs::path folder = {};   // export files
  std::vector<ChatInfo> chats = {};
  ChatInfo largest = {};
  bool exported = false;  // every chat exported, for the runs with nothing new
};

// 100,000 messages over 2,000 chats, texts and archived bodies mixed.
void writeHundredThousand(const fs::path& file) {
  testing::MessagesDbBuilder db(file);
  testing::MessagesDbBuilder::Bulk bulk(db, true);
  std::vector<std::int64_t> handles;
  // The suffix runs from 1000 to 2999, so the 2,000 handles are distinct and equally long. The
  // chat at the same index gets the same identifier and is joined to that handle.
  for (int i = 0; i < 2'000; ++i) handles.push_back(db.addHandle("+1555020" + std::to_string(1000 + i)));
  std::vector<std::int64_t> chats;
  for (int i = 0; i < 2'000; ++i) {
    chats.push_back(db.addChat({.identifier = "+1555020" + std::to_string(1000 + i), .style = 45}));
    db.join(chats.back(), handles[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < 100'000; ++i) {
    // 7919 shares no factor with 2,000, so any 2,000 consecutive values of i reach each chat once:
    // 0, 1919, 1838 and so on. That gives 50 messages per chat, with neighbours in the table
    // belonging to different chats. The largest product, about 792 million, still fits a 32-bit
    // int.
    const std::size_t chat = static_cast<std::size_t>((i * 7919) % 2'000);
    // Dates are in nanoseconds and one second apart; the last message falls one second before
    // kSampleBaseSeconds, where the messages of Growing begin.
    testing::MessageFields fields{.date = (testing::kSampleBaseSeconds - 100'000 + i) * 1'000'000'000LL,
                                  .fromMe = i % 3 == 0,
                                  .handleID = handles[chat]};
    // One message in ten, 10,000 in total, carries its text in the archived body alone; the other
    // 90,000 have plain text.
    if (i % 10 == 0) {
      fields.attributedBody = testing::attributedBodyBlob("archived message number " + std::to_string(i));
    } else {
      fields.text = "message number " + std::to_string(i) + " with a little more text to it";
    }
    db.addMessage(chats[chat], fields);
  }
}

// Prepares, steps and finalizes `sql` on a bare connection, touching every column.
std::int64_t stepBare(sqlite3* db, const std::string& sql, std::optional<std::int64_t> p1 = std::nullopt,
                      std::optional<std::int64_t> p2 = std::nullopt) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  if (p1) sqlite3_bind_int64(stmt, 1, *p1);
  if (p2) sqlite3_bind_int64(stmt, 2, *p2);
  std::int64_t sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // Asks for the blob before the size, since the fetch may convert the value and the size then
      // refers to the converted form: an integer column is counted by the length of its text. NULL
      // adds 0. The function returns this byte total, not a row count.
      benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
      sum += sqlite3_column_bytes(stmt, c);
    }
  }
  sqlite3_finalize(stmt);
  return sum;
}

std::set<std::string> bareColumns(sqlite3* db, const std::string& table) {
  std::set<std::string> names;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return names;
}

// Opens a new connection on every call, so a benchmark that calls it inside its loop pays for the
// open too. `plain` selects the path reported as "today".
std::unique_ptr<MessagesDB> reader(const History& h, bool plain) {
  auto db = std::make_unique<MessagesDB>(h.database.string());
  if (plain) db->usePlainPathForBenchmark();
  return db;
}

// Acts through the environment, which benchPlaces() reads anew on each call. It therefore has to
// run before a benchmark takes its Places, or the run would use the other history's state.
void useHistory(const History& h) { setenv("VANTORI_SYNC_HOME", h.support.c_str(), 1); }

// Removes both the exported files and the state, so that the next run is a first export again.
// Neither call fails when its target does not exist.
void startAfresh(const History& h) {
  fs::remove_all(h.folder);
  fs::remove(h.support / "state.json");
}

// Points to a local of main, which sets it before the first export and keeps the object alive
// until the benchmarks have run.
ContactNames* names = nullptr;
fs::path contacts;

// ---- Benchmarks.

// Today's check: address book, a run over the selection and the chat-list reload.
void tickToday(benchmark::State& state, const History* h) {
  useHistory(*h);
  const Places places = benchPlaces();
  for (auto _ : state) {
    const ContactNames loaded = ContactNames::load(places.vcards);
    {
      // The inner block closes the export's connection before the reload opens another, so two
      // opens count towards each check.
      const auto db = reader(*h, true);
      Exporter::sync(ExportStore(places.supportFolder()), *db, {h->largest}, loaded, h->folder);
    }
    const auto db = reader(*h, true);
    benchmark::DoNotOptimize(db->chats());
  }
}

// The check now: the signature of the run, equal to the last one.
void tickNow(benchmark::State& state, const History* h) {
  useHistory(*h);
  const std::set<std::string> selected = {h->largest.guid};
  // Reference taken before timing starts. The loop changes none of the inputs, so a signature that
  // differs marks the benchmark as failed.
  const RunSignature last = runSignature(h->database, contacts, selected, h->folder, h->support / "state.json");
  for (auto _ : state) {
    const RunSignature now =
        runSignature(h->database, contacts, selected, h->folder, h->support / "state.json", &last);
    if (!(now == last)) state.SkipWithError("the signature changed");
  }
}

// `plain`: today's reader and the full chat list; else the tuned reader and, with `follow`, the
// followed chat list (the controller's reload), without it the full query.
void nothingNew(benchmark::State& state, History* h, bool plain, bool follow) {
  useHistory(*h);
  const Places places = benchPlaces();
  // The library may call this function several times while it looks for an iteration count, and
  // three benchmarks per history share it. The flag limits the costly full export to the first
  // call.
  if (!h->exported) {
    startAfresh(*h);
    Exporter::sync(ExportStore(places.supportFolder()), *reader(*h, false), h->chats, *names, h->folder);
    h->exported = true;
  }
  ChatListFollower follower;
  // Loads the list once outside the timing, so that the loop measures following and not the first
  // load.
  if (follow) follower.chats(*reader(*h, false));
  for (auto _ : state) {
    const auto db = reader(*h, plain);
    // Every real run pays for the chat list: the reload after it, or the tool's lookup before it.
    const std::vector<ChatInfo> chats = follow ? follower.chats(*db) : db->chats();
    const SyncResult result = Exporter::sync(ExportStore(places.supportFolder()), *db, chats, *names, h->folder);
    if (result.added != 0 || !result.errors.empty()) state.SkipWithError("the run found something to do");
  }
}

void firstExport(benchmark::State& state, const History* h, bool plain) {
  useHistory(*h);
  const Places places = benchPlaces();
  for (auto _ : state) {
    // Deleting the old export is not timed. Opening the connection, picking the chat and exporting
    // are.
    state.PauseTiming();
    startAfresh(*h);
    state.ResumeTiming();
    const auto db = reader(*h, plain);
    // The tool's step before the run: today the whole chat list, now the named chat alone.
    std::vector<ChatInfo> picked;
    if (plain) {
      for (const auto& chat : db->chats()) {
        if (chat.guid == h->largest.guid) picked.push_back(chat);
      }
    } else {
      picked.push_back(*db->chatsNamed({h->largest.guid}).front());
    }
    const SyncResult result = Exporter::sync(ExportStore(places.supportFolder()), *db, picked, *names, h->folder);
    // Comparing with the chat's message count keeps an incomplete export from passing as a fast
    // one.
    if (result.added != h->largest.messageCount) state.SkipWithError("the export missed rows");
  }
}

// Every query today's first export of the largest chat runs, stepped on a bare connection.
void firstExportBare(benchmark::State& state, const History* h) {
  for (auto _ : state) {
    // Opened and closed within the iteration, as firstExport does with its reader, so both sides
    // of the ratio include the cost of a cold connection.
    sqlite3* db = nullptr;
    sqlite3_open_v2(h->database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    stepBare(db, sql::kProbe);
    stepBare(db, sql::kMembers);
    stepBare(db, sql::kChats);
    const std::string query = sql::messageQuery(bareColumns(db, "message"), bareColumns(db, "attachment"),
                                                bareColumns(db, "message_attachment_join"));
    stepBare(db, query, h->largest.id, 0);
    stepBare(db, sql::kGuids, h->largest.id);
    sqlite3_close(db);
  }
}

// Every query the first export of the largest chat runs now, stepped on a bare connection tuned
// alike: the chat table, the chat's totals and members, its messages and guids.
void firstExportBareNow(benchmark::State& state, const History* h) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(h->database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    stepBare(db, sql::kProbe);
    // Maps up to 1 GiB of the database, allows a 64 MiB page cache (a negative cache_size is in
    // KiB, 65536 of them) and keeps temporary tables and indexes in memory instead of files.
    sqlite3_exec(db, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY",
                 nullptr, nullptr, nullptr);
    stepBare(db, sql::kChatTable);
    // Bound to a single chat, where firstExportBare steps kChats for the whole list.
    stepBare(db, sql::kChatTotals, h->largest.id);
    stepBare(db, sql::kMembers);
    const std::string query = sql::messageQuery(bareColumns(db, "message"), bareColumns(db, "attachment"),
                                                bareColumns(db, "message_attachment_join"));
    stepBare(db, query, h->largest.id, 0);
    stepBare(db, sql::kGuids, h->largest.id);
    sqlite3_close(db);
  }
}

// A writable copy of a history, to which each iteration adds 10 messages before the reload.
struct Growing {
  fs::path database;
  sqlite3* writer = nullptr;
  std::int64_t chat = 0;
  // Runs on across iterations and across the three benchmarks that share this object, so guids do
  // not repeat: the first call writes bench-0 to bench-9, the second starts at bench-10. Dates
  // rise by one second with it.
  std::int64_t next = 0;

  // Builds one script and runs it as one transaction, so a reader sees the ten messages together.
  // The join row must directly follow its message, because last_insert_rowid() refers to the
  // latest insert on this connection. A failure aborts, as the reload would otherwise be timed
  // with nothing new.
  void addTen() {
    std::string sql = "BEGIN;";
    for (int i = 0; i < 10; ++i, ++next) {
      sql += "INSERT INTO message (guid, text, date, handle_id) VALUES ('bench-" + std::to_string(next) +
             "', 'new', " + std::to_string((testing::kSampleBaseSeconds + next) * 1'000'000'000LL) + ", 0);";
      sql += "INSERT INTO chat_message_join (chat_id, message_id) VALUES (" + std::to_string(chat) +
             ", last_insert_rowid());";
    }
    sql += "COMMIT;";
    if (sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
};

void reloadAfterTen(benchmark::State& state, Growing* g, bool follow, bool plain) {
  ChatListFollower follower;
  if (follow) follower.chats(MessagesDB(g->database.string()));
  for (auto _ : state) {
    state.PauseTiming();
    g->addTen();
    state.ResumeTiming();
    MessagesDB db(g->database.string());
    if (plain) db.usePlainPathForBenchmark();
    benchmark::DoNotOptimize(follow ? follower.chats(db) : db.chats());
    // A fallback to the full query would still give a correct list but would measure the wrong
    // path, so it counts as a failure.
    if (follow && follower.lastWasFull()) state.SkipWithError("the reload ran the full query");
  }
}

using bench::SummaryReporter;

// Gives 0 for a missing divisor, so a benchmark left out by a filter prints 0.00x instead of
// dividing by zero.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  // Comes before any database is opened: a connection keeps the VFS it was opened with, so earlier
  // ones would escape the count.
  installCountingVfs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const testing::TempDir scratch;
  History large{.label = "1M"}, small{.label = "100k"};
  if (const char* kept = std::getenv("VANTORI_BENCH_DB"); kept != nullptr && kept[0] != '\0') {
    large.database = fs::absolute(kept);
  } else {
    large.database = scratch.path() / "large.db";
  }
  if (!fs::exists(large.database)) {
    std::fprintf(stderr, "generating %s ...\n", large.database.c_str());
    testing::writeLargeMessagesDb(large.database);
  }
  small.database = scratch.path() / "100k.db";
  std::fprintf(stderr, "generating %s ...\n", small.database.c_str());
  writeHundredThousand(small.database);

  // Points the process at a home inside the scratch folder, so that the sample address book
  // written below is the one found. This has to precede the first benchPlaces() call.
  setenv("HOME", (scratch.path() / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch.path() / "home/.local/share").c_str(), 1);
  contacts = scratch.path() / "home/.local/share/contacts";
  fs::create_directories(contacts);
  {
    // The block closes the stream, which flushes the cards to disk before ContactNames::load reads
    // them. People without a name get no card.
    std::ofstream cards(contacts / "sample.vcf");
    for (const auto& person : testing::samplePeople()) {
      if (person.name == nullptr) continue;
      cards << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" << person.name << "\r\nTEL:" << person.handle << "\r\nEND:VCARD\r\n";
    }
  }
  ContactNames loaded = ContactNames::load(benchPlaces().vcards);
  names = &loaded;

  for (History* h : {&large, &small}) {
    // Separate state and export folders per history, so that starting one afresh leaves the
    // other's export in place.
    h->support = scratch.path() / ("support-" + h->label);
    h->folder = scratch.path() / ("out-" + h->label);
    fs::create_directories(h->support);
    h->chats = MessagesDB(h->database.string()).chats();
    for (const auto& chat : h->chats) {
      // On a tie the first chat stays; in the 100k history, where each chat has 50 messages, that
      // is simply the first one listed.
      if (chat.messageCount > h->largest.messageCount) h->largest = chat;
    }
    std::fprintf(stderr, "%s: %zu chats, largest %lld messages\n", h->label.c_str(), h->chats.size(),
                 static_cast<long long>(h->largest.messageCount));
  }

  // Bytes of temporary files one first export of every chat writes, today and now.
  std::map<std::string, long long> temporary;
  for (History* h : {&large, &small}) {
    useHistory(*h);
    for (const bool plain : {true, false}) {
      startAfresh(*h);
      // Reset before the connection is opened, so the count covers the open, the chat list and the
      // export. startAfresh gives both variants the same full amount of work.
      temporaryBytes = 0;
      const auto db = reader(*h, plain);
      Exporter::sync(ExportStore(benchPlaces().supportFolder()), *db, db->chats(), *names, h->folder);
      temporary[h->label + (plain ? "/today" : "/now")] = temporaryBytes.load();
    }
  }

  // Sized up front and not resized later, because the registered benchmarks keep pointers to its
  // elements.
  std::vector<Growing> growing(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const History& h = i == 0 ? large : small;
    growing[i].database = scratch.path() / ("growing-" + h.label + ".db");
    // The inserts go to a copy, so the original history, which may be a database kept between
    // runs, stays unchanged and the other benchmarks' counts still hold.
    fs::copy_file(h.database, growing[i].database);
    sqlite3_open_v2(growing[i].database.c_str(), &growing[i].writer, SQLITE_OPEN_READWRITE, nullptr);
    growing[i].chat = h.largest.id;
  }

  for (History* h : {&large, &small}) {
    const std::string p = h->label + "/";
    const auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark((p + "first_export/today").c_str(), firstExport, h, true)->Unit(ms)->Iterations(3);
    benchmark::RegisterBenchmark((p + "first_export/now").c_str(), firstExport, h, false)->Unit(ms)->Iterations(3);
    benchmark::RegisterBenchmark((p + "first_export/bare_queries").c_str(), firstExportBare, h)->Unit(ms)->Iterations(3);
    benchmark::RegisterBenchmark((p + "first_export/bare_queries_now").c_str(), firstExportBareNow, h)
        ->Unit(ms)->Iterations(3);
    // Registered after the first exports: those delete the files and state without clearing
    // `exported`, so running one later would leave these benchmarks with a first export to do.
    benchmark::RegisterBenchmark((p + "nothing_new/today").c_str(), nothingNew, h, true, false)->Unit(ms);
    benchmark::RegisterBenchmark((p + "nothing_new/now").c_str(), nothingNew, h, false, true)->Unit(ms);
    benchmark::RegisterBenchmark((p + "nothing_new/now_full_list").c_str(), nothingNew, h, false, false)->Unit(ms);
    benchmark::RegisterBenchmark((p + "tick/today").c_str(), tickToday, h)->Unit(ms);
    benchmark::RegisterBenchmark((p + "tick/now").c_str(), tickNow, h)->Unit(benchmark::kMicrosecond);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string p = (i == 0 ? large.label : small.label) + "/reload_after_10/";
    Growing* g = &growing[i];
    // Fixed iteration counts also limit the growth of the shared copy: 5 + 5 + 20 iterations of
    // ten messages add 300 in a plain run.
    benchmark::RegisterBenchmark((p + "full_query_today").c_str(), reloadAfterTen, g, false, true)
        ->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark((p + "full_query").c_str(), reloadAfterTen, g, false, false)
        ->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark((p + "followed").c_str(), reloadAfterTen, g, true, false)
        ->Unit(benchmark::kMillisecond)->Iterations(20);
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The writers are plain pointers without an owner and are needed by addTen until the last
  // benchmark has finished.
  for (auto& g : growing) sqlite3_close(g.writer);

  const auto t = [&](const std::string& name) { return reporter.seconds(name); };
  std::printf("\n");
  for (History* h : {&large, &small}) {
    const std::string p = h->label + "/";
    std::printf("[%s: %zu chats, largest %lld messages]\n", h->label.c_str(), h->chats.size(),
                static_cast<long long>(h->largest.messageCount));
    std::printf("  check with nothing changed: %.3f ms (today %.1f ms) (target <= 10 ms)\n", t(p + "tick/now") * 1e3,
                t(p + "tick/today") * 1e3);
    // The cost is followed over full, so smaller is better: 2 ms against 100 ms prints 0.020x.
    std::printf("  chat-list reload after 10 new messages: %.2f ms = %.3fx the full query (%.1f ms; %.1f ms on "
                "today's reader) (target <= 0.05x)\n",
                t(p + "reload_after_10/followed") * 1e3, ratio(t(p + "reload_after_10/followed"), t(p + "reload_after_10/full_query")),
                t(p + "reload_after_10/full_query") * 1e3, t(p + "reload_after_10/full_query_today") * 1e3);
    // Speedups divide today's time by the new one, so larger is better: 390 ms against 260 ms
    // prints 1.50x.
    std::printf("  nothing new over %zu chats, chat list included: %.1f ms, today %.1f ms: %.2fx faster "
                "(target >= 1.3x); with the full chat-list query instead of the followed one: %.1f ms, %.2fx\n",
                h->chats.size(), t(p + "nothing_new/now") * 1e3, t(p + "nothing_new/today") * 1e3,
                ratio(t(p + "nothing_new/today"), t(p + "nothing_new/now")), t(p + "nothing_new/now_full_list") * 1e3,
                ratio(t(p + "nothing_new/today"), t(p + "nothing_new/now_full_list")));
    std::printf("  first export of the largest chat: %.0f ms, today %.0f ms: %.2fx faster (target >= 1.3x); "
                "against a bare loop over the queries each path needs: now %.2fx, today %.2fx\n",
                t(p + "first_export/now") * 1e3, t(p + "first_export/today") * 1e3,
                ratio(t(p + "first_export/today"), t(p + "first_export/now")),
                ratio(t(p + "first_export/now"), t(p + "first_export/bare_queries_now")),
                ratio(t(p + "first_export/today"), t(p + "first_export/bare_queries")));
    std::printf("  temporary-file bytes of a first export of every chat: now %lld, today %lld (target 0)\n",
                temporary[h->label + "/now"], temporary[h->label + "/today"]);
  }
  return 0;
}
