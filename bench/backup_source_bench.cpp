// What the automatic export's source check costs on an iPhone backup that has not changed since its
// private copy was made: an encrypted backup (the phone's own counts, 10,000,000 and 10,000) against
// its unencrypted twin holding the same files, in the same run. The check resolves the source as
// each tick does; for the encrypted backup with the keys at hand and without them (a later run that
// never had the password). Neither may derive keys or decrypt: the ratios are the figures (target:
// at most 1). The one-off costs, the derivation and the first decryption, are reported beside them.

#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "backup/backup_keybag.h"
#include "bench/summary_reporter.h"
#include "db/messages_source.h"
#include "sample/backup_builder.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantori;

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kUdid = "00008110-000A1B2C3D4E5F60";

struct Sources {
  fs::path plain;
  fs::path encrypted;
  fs::path cache;
  std::optional<backup::BackupKeys> keys;
  fs::path encryptedCopy;  // the database of the encrypted backup's copy, made once
};

Sources* sources = nullptr;

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// One tick's source check of `backup`; aborts the benchmark when it made a new copy.
void tick(benchmark::State& state, const fs::path& backup, const backup::BackupKeys* keys) {
  const fs::path expected = MessagesSource::resolve(backup, sources->cache, keys).database();
  const ino_t made = inodeOf(expected);
  for (auto _ : state) {
    const MessagesSource source = MessagesSource::resolve(backup, sources->cache, keys);
    benchmark::DoNotOptimize(source.database());
  }
  if (MessagesSource::resolve(backup, sources->cache, keys).database() != expected || inodeOf(expected) != made) {
    state.SkipWithError("the tick made a new copy");
  }
}

void BM_TickUnencryptedBackup(benchmark::State& state) { tick(state, sources->plain, nullptr); }
BENCHMARK(BM_TickUnencryptedBackup)->Unit(benchmark::kMicrosecond);

void BM_TickEncryptedBackupWithKeys(benchmark::State& state) { tick(state, sources->encrypted, &*sources->keys); }
BENCHMARK(BM_TickEncryptedBackupWithKeys)->Unit(benchmark::kMicrosecond);

void BM_TickEncryptedBackupWithoutKeys(benchmark::State& state) { tick(state, sources->encrypted, nullptr); }
BENCHMARK(BM_TickEncryptedBackupWithoutKeys)->Unit(benchmark::kMicrosecond);

double secondsSince(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const testing::TempDir scratch;
  Sources made;
  made.cache = scratch.path() / "cache" / "VantoriSync";
  const fs::path files = scratch.path() / "files";
  fs::create_directories(files);
  testing::writeSampleMessagesDb(files / "sms.db");
  std::vector<testing::PhonePerson> people;
  for (const testing::SamplePerson& person : testing::samplePeople()) {
    if (person.name != nullptr) people.push_back({.first = person.name, .phones = {person.handle}});
  }
  testing::writeAddressBook(files / "AddressBook.sqlitedb", people);

  made.plain = scratch.path() / "Plain" / kUdid;
  {
    testing::BackupBuilder plain(made.plain);
    plain.store("HomeDomain", "Library/SMS/sms.db", files / "sms.db");
    plain.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", files / "AddressBook.sqlitedb");
  }
  std::fprintf(stderr, "writing an encrypted backup with the phone's counts ...\n");
  made.encrypted = scratch.path() / "Encrypted" / kUdid;
  {
    testing::EncryptedBackupBuilder encrypted(made.encrypted, {kPassword, 10000, 10000000});
    encrypted.store("HomeDomain", "Library/SMS/sms.db", files / "sms.db");
    encrypted.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", files / "AddressBook.sqlitedb");
    encrypted.finish();
  }
  auto started = Clock::now();
  made.keys = MessagesSource::unlock(made.encrypted, kPassword);
  const double derivation = secondsSince(started);
  started = Clock::now();
  made.encryptedCopy = MessagesSource::resolve(made.encrypted, made.cache, &*made.keys).database();
  const double firstDecryption = secondsSince(started);
  sources = &made;

  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double plain = reporter.seconds("BM_TickUnencryptedBackup");
  const double withKeys = reporter.seconds("BM_TickEncryptedBackupWithKeys");
  const double withoutKeys = reporter.seconds("BM_TickEncryptedBackupWithoutKeys");
  std::printf("\nsource check of an unchanged backup, one tick (sample history, %ju bytes):\n",
              static_cast<std::uintmax_t>(fs::file_size(files / "sms.db")));
  std::printf("  unencrypted             %8.1f us\n", plain * 1e6);
  if (plain > 0) {
    std::printf("  encrypted, with keys    %8.1f us   %.2fx the unencrypted (target: at most 1)\n", withKeys * 1e6,
                withKeys / plain);
    std::printf("  encrypted, without keys %8.1f us   %.2fx the unencrypted (target: at most 1)\n", withoutKeys * 1e6,
                withoutKeys / plain);
  }
  std::printf("once per process: the derivation %.2f s; the first decryption into the copy %.1f ms\n", derivation,
              firstDecryption * 1e3);
  return 0;
}
