// Speed and memory of the exporter on a generated history of 1,000,000 messages over 200 chats,
// each against a baseline measured in the same run: the first export of the largest chat against
// the reader's own messages(chatID, 0) on it, and a run with nothing new over every chat against
// the first export of all of them. Set VANTORI_BENCH_DB to a path to keep the generated database
// there between runs (it is made when missing).

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"
#include "storage/paths.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"
#include "export/export_store.h"
#include "session/places.h"

namespace {

namespace fs = std::filesystem;
using namespace vantori;

// The places of this process's environment, which the benchmark set up for itself.
Places benchPlaces() { return Places::from(processEnvironment()); }

struct Setup {
  fs::path home;
  fs::path folder;
  std::vector<ChatInfo> chats;
  ChatInfo largest;
  ContactNames names;
};

Setup* setup = nullptr;

void startAfresh() {
  fs::remove_all(setup->folder);
  fs::remove(benchPlaces().supportFolder() / "state.json");
}

// One export run of the largest chat into the benchmark's folder.
SyncResult syncLargest() {
  return Exporter::sync(ExportStore(benchPlaces().supportFolder()), benchPlaces().messagesSource, {setup->largest}, setup->names,
                        setup->folder);
}

void readLargest(benchmark::State& state) {
  const Places places = benchPlaces();
  std::size_t rows = 0;
  for (auto _ : state) {
    const MessagesDB db(places.messagesSource);
    const auto messages = db.messages(setup->largest.id, 0);
    rows = messages.size();
    benchmark::DoNotOptimize(messages.data());
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void firstExportLargest(benchmark::State& state) {
  std::int64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startAfresh();
    state.ResumeTiming();
    const SyncResult result = syncLargest();
    if (!result.errors.empty()) state.SkipWithError(result.errors.front().c_str());
    added = result.added;
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(added), benchmark::Counter::kIsIterationInvariantRate);
}

void firstExportAll(benchmark::State& state) {
  const Places places = benchPlaces();
  std::int64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startAfresh();
    state.ResumeTiming();
    const SyncResult result = Exporter::sync(ExportStore(places.supportFolder()), places.messagesSource, setup->chats, setup->names, setup->folder);
    if (!result.errors.empty()) state.SkipWithError(result.errors.front().c_str());
    added = result.added;
  }
  state.counters["records"] = static_cast<double>(added);
}

void nothingNewAll(benchmark::State& state) {
  const Places places = benchPlaces();
  startAfresh();
  Exporter::sync(ExportStore(places.supportFolder()), places.messagesSource, setup->chats, setup->names, setup->folder);
  for (auto _ : state) {
    const SyncResult result = Exporter::sync(ExportStore(places.supportFolder()), places.messagesSource, setup->chats, setup->names, setup->folder);
    if (result.added != 0 || !result.errors.empty()) state.SkipWithError("the run found something to do");
  }
  state.counters["chats"] = static_cast<double>(setup->chats.size());
}

// The largest chat exported, then set back by its newest record (file cut, state entry rolled
// back), so that the next run has exactly one new message to append.
struct OneNew {
  std::string fileName;
  std::int64_t sizeBefore = 0;
  ChatState entryBefore;
  bool ready = false;
};
OneNew oneNew;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void prepareOneNew() {
  startAfresh();
  syncLargest();
  ExportState exported = ExportStore(benchPlaces().supportFolder()).loadState();
  const ChatState entry = exported.chats.at(setup->largest.guid);
  const std::string file = readFile(setup->folder / entry.fileName);
  const auto lastLine = file.rfind('\n', file.size() - 2);
  const std::string newest = ":" + std::to_string(entry.lastRowID) + "\"";
  if (lastLine == std::string::npos || file.find(newest, lastLine) == std::string::npos) return;
  std::int64_t previousRow = 0;
  for (const auto& row : MessagesDB(benchPlaces().messagesSource).messages(setup->largest.id, 0)) {
    if (row.rowID != entry.lastRowID) previousRow = std::max(previousRow, row.rowID);
  }
  oneNew.fileName = entry.fileName;
  oneNew.sizeBefore = static_cast<std::int64_t>(lastLine + 1);
  oneNew.entryBefore = entry;
  oneNew.entryBefore.lastRowID = previousRow;
  oneNew.entryBefore.messages = *entry.messages - 1;
  // What the state held before the newest record: the file's size then, and the guid at its row.
  oneNew.entryBefore.size = oneNew.sizeBefore;
  oneNew.entryBefore.lastRowGuid = MessagesDB(benchPlaces().messagesSource).messageGuid(previousRow);
  oneNew.ready = true;
}

void rollBackOne() {
  fs::resize_file(setup->folder / oneNew.fileName, static_cast<std::uintmax_t>(oneNew.sizeBefore));
  ExportState state;
  state.chats[setup->largest.guid] = oneNew.entryBefore;
  (void)ExportStore(benchPlaces().supportFolder()).saveState(state);
}

// Bytes this process has passed to write calls so far ("wchar" of /proc/self/io).
long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long long oneNewBytes = -1;

// Times `run` on the largest chat set back by its newest message before each iteration; `bytes`,
// when given, gets what the last run passed to write calls.
template <typename Run>
void timeOneNew(benchmark::State& state, Run run, long long* bytes) {
  prepareOneNew();
  if (!oneNew.ready) {
    state.SkipWithError("the newest record is not the file's last line");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    rollBackOne();
    const long long before = bytesWritten();
    state.ResumeTiming();
    const SyncResult result = run();
    state.PauseTiming();
    if (bytes != nullptr) *bytes = bytesWritten() - before;
    state.ResumeTiming();
    if (result.added != 1 || !result.errors.empty()) state.SkipWithError("the run did not append one record");
  }
}

void oneNewMessage(benchmark::State& state) { timeOneNew(state, syncLargest, &oneNewBytes); }

// What a `vantori-export CHAT` run does around the export: open the database, look the chat up,
// load the address book, export.
SyncResult toolRun() {
  const MessagesDB db(benchPlaces().messagesSource);
  const auto named = db.chatsNamed({setup->largest.guid});
  const ContactNames names = ContactNames::load(benchPlaces().vcards);
  return Exporter::sync(ExportStore(benchPlaces().supportFolder()), db, {*named.front()}, names, setup->folder);
}

void toolRunOneNew(benchmark::State& state) { timeOneNew(state, toolRun, nullptr); }

void toolRunNothingNew(benchmark::State& state) {
  startAfresh();
  syncLargest();
  for (auto _ : state) {
    const SyncResult result = toolRun();
    if (result.added != 0 || !result.errors.empty()) state.SkipWithError("the run found something to do");
  }
}

void nothingNewLargest(benchmark::State& state) {
  startAfresh();
  syncLargest();
  for (auto _ : state) {
    const SyncResult result = syncLargest();
    if (result.added != 0 || !result.errors.empty()) state.SkipWithError("the run found something to do");
  }
}

using bench::SummaryReporter;

// Kibibytes of a "Vm...:" line of /proc/self/status, or -1.
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later); false when refused.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Growth of the peak resident size, in KiB, while `work` runs; -1 when it cannot be measured.
template <typename Work>
long peakGrowthKiB(Work work) {
  const long before = statusKiB("VmRSS");
  if (!resetPeak() || before < 0) return -1;
  work();
  const long peak = statusKiB("VmHWM");
  return peak < 0 ? -1 : peak - before;
}

void writeAddressBook(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream cards(folder / "sample.vcf");
  for (const auto& person : testing::samplePeople()) {
    if (person.name == nullptr) continue;
    const std::string handle = person.handle;
    cards << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" << person.name << "\r\nN:;" << person.name << ";;;\r\n"
          << (handle.find('@') != std::string::npos ? "EMAIL:" : "TEL:") << handle << "\r\nEND:VCARD\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const testing::TempDir scratch;
  fs::path database;
  if (const char* kept = std::getenv("VANTORI_BENCH_DB"); kept != nullptr && kept[0] != '\0') {
    database = fs::absolute(kept);
  } else {
    database = scratch.path() / "large.db";
  }
  if (!fs::exists(database)) {
    std::fprintf(stderr, "generating %s ...\n", database.c_str());
    testing::writeLargeMessagesDb(database);
  }

  // A home of its own: the database linked where the reader looks, the state in the scratch folder.
  Setup state;
  setup = &state;
  state.home = scratch.path() / "home";
  fs::create_directories(state.home / "Library/Messages");
  fs::create_symlink(database, state.home / "Library/Messages/chat.db");
  setenv("HOME", state.home.c_str(), 1);
  setenv("XDG_DATA_HOME", (state.home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (state.home / ".config").c_str(), 1);
  setenv("VANTORI_SYNC_HOME", (scratch.path() / "support").c_str(), 1);
  writeAddressBook(state.home / ".local/share/contacts");
  state.folder = scratch.path() / "out";
  state.names = ContactNames::load(benchPlaces().vcards);
  state.chats = MessagesDB(benchPlaces().messagesSource).chats();
  for (const auto& chat : state.chats) {
    if (chat.messageCount > state.largest.messageCount) state.largest = chat;
  }
  std::fprintf(stderr, "%zu chats; largest chat %lld with %lld messages\n", state.chats.size(),
               static_cast<long long>(state.largest.id), static_cast<long long>(state.largest.messageCount));

  benchmark::RegisterBenchmark("largest/read_floor", readLargest)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("largest/first_export", firstExportLargest)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("all/first_export", firstExportAll)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("all/nothing_new", nothingNewAll)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("largest/nothing_new", nothingNewLargest)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("largest/one_new_message", oneNewMessage)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("largest/tool_run_nothing_new", toolRunNothingNew)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("largest/tool_run_one_new", toolRunOneNew)->Unit(benchmark::kMillisecond);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double floor = reporter.seconds("largest/read_floor"), first = reporter.seconds("largest/first_export");
  const double all = reporter.seconds("all/first_export"), none = reporter.seconds("all/nothing_new");
  const auto records = static_cast<double>(state.largest.messageCount);
  if (floor > 0 && first > 0) {
    std::printf("first export of the largest chat: %.0f records/s; reading alone: %.0f records/s; "
                "export / read = %.2fx (target <= 2x)\n",
                records / first, records / floor, first / floor);
  }
  if (all > 0 && none > 0) {
    std::printf("nothing new over %zu chats: %.2f ms; first export of them all: %.0f ms; %.0fx cheaper "
                "(target >= 100x)\n",
                state.chats.size(), none * 1e3, all * 1e3, all / none);
  }

  const double idle = reporter.seconds("largest/nothing_new"), one = reporter.seconds("largest/one_new_message");
  if (idle > 0 && one > 0) {
    const auto stateBytes = static_cast<long long>(fs::file_size(benchPlaces().supportFolder() / "state.json"));
    std::printf("one new message appended to the largest chat (%lld records, %.1f MiB): %.2f ms, nothing new: "
                "%.2f ms, %.2fx (target <= 1.2x); bytes written %lld, of them the state file %lld (target <= "
                "64 KiB + the state file)\n",
                static_cast<long long>(records), static_cast<double>(oneNew.sizeBefore) / (1024.0 * 1024.0),
                one * 1e3, idle * 1e3, one / idle, oneNewBytes, stateBytes);
  }
  const double toolIdle = reporter.seconds("largest/tool_run_nothing_new");
  const double toolOne = reporter.seconds("largest/tool_run_one_new");
  if (toolIdle > 0 && toolOne > 0) {
    std::printf("a whole vantori-export run of the largest chat (chat lookup, address book, export): one new "
                "message %.2f ms, nothing new %.2f ms, %.2fx (target <= 1.2x)\n",
                toolOne * 1e3, toolIdle * 1e3, toolOne / toolIdle);
  }

  startAfresh();
  const long exportPeak = peakGrowthKiB([] { syncLargest(); });
  const long readPeak = peakGrowthKiB([&] {
    const auto rows = MessagesDB(benchPlaces().messagesSource).messages(state.largest.id, 0);
    benchmark::DoNotOptimize(rows.data());
  });
  std::uintmax_t fileSize = 0;
  for (const auto& entry : fs::directory_iterator(state.folder)) fileSize += entry.file_size();
  if (exportPeak >= 0) {
    std::printf("peak memory of the first export of the largest chat: +%.1f MiB over the process "
                "(reading alone: +%.1f MiB); file written: %.1f MiB\n",
                static_cast<double>(exportPeak) / 1024.0, static_cast<double>(readPeak) / 1024.0,
                static_cast<double>(fileSize) / (1024.0 * 1024.0));
  }
  return 0;
}
