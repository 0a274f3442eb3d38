// Encrypted iPhone backups, each against a baseline measured in the same run:
// - decrypting a 500 MiB stored file (a large sms.db) into a new file, against the openssl tool's
//   `enc -d -aes-256-cbc` of the same file into a new file in the same folder: five rounds, the
//   two taking turns to go first, the fastest of each counting (target: at most 1.2x);
// - the key derivation with the phone's own counts (PBKDF2-HMAC-SHA256 at 10,000,000, then
//   PBKDF2-HMAC-SHA1 at 10,000) and the unwrapping of eleven class keys, against the bare OpenSSL
//   PBKDF2 calls alone: the figure is the time a user waits once per run.
// VANTORI_BENCH_DECRYPT_MIB sets the file's size in MiB (default 500).

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_decryption.h"
#include "backup/backup_keybag.h"
#include "platform/crypto.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/temp_dir.h"

// Measures the two costly steps of reading an encrypted backup, each beside a plain reference.
// LargeFile builds one backup, derives its keys and looks up the stored file's record; the first
// benchmark then times decryptStoredFileTo and a spawned openssl process on that same stored file
// and compares their outputs. The second needs only a key bag: it times BackupKeys::derive, then
// repeats the two PBKDF2 calls with the salts and counts parsed from that bag. Both report through
// manual timing and counters, so setup and baseline stay out of the benchmark's own time.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantori;

constexpr const char* kPassword = "correct horse battery staple";

// Two digits per byte, zero-padded: bytes 0x0a 0xff give "0aff". Without the padding later digits
// would shift and the key passed to openssl would be another one.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Takes the arguments by value because argv points into their own character storage. The program
// name goes in before those pointers are gathered, since inserting afterwards could move the
// strings. True only when the child exits normally with status 0.
bool runOpenssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "openssl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compares sizes first, then 1 MiB pieces. The last read usually comes up short and ends the loop,
// so gcount, not the buffer size, bounds what is compared; bytes left over from the piece before
// are ignored.
bool sameFiles(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
      return false;
    }
  }
  return true;
}

// One encrypted backup holding one large stored file, made once for the run.
struct LargeFile {
  // Declared before plain, whose initializer calls dir.path().
  testing::TempDir dir;
  fs::path plain = dir.path() / "sms.db";
  std::unique_ptr<testing::EncryptedBackupBuilder> builder;
  testing::EncryptedBackupBuilder::Stored stored;
  std::optional<backup::BackupKeys> keys;
  backup::FileRecord record;
  std::uint64_t size = 0;

  // The order matters: the file is stored before finish, and the manifest is read only after it.
  // Keys come from that manifest, and they open the index that holds the file's record. A failed
  // step aborts, as there would be nothing to measure.
  LargeFile() {
    const char* mib = std::getenv("VANTORI_BENCH_DECRYPT_MIB");
    // MiB to bytes: the default 500 becomes 524,288,000.
    size = static_cast<std::uint64_t>(mib != nullptr ? std::atoll(mib) : 500) << 20;
    {
      // The inner scope closes the stream, so the whole file is written out before the builder
      // stores it.
      std::ofstream out(plain, std::ios::binary);
      std::vector<std::uint8_t> piece(1 << 20);
      for (std::uint64_t done = 0; done < size; done += piece.size()) {
        crypto::randomBytesOrAbort(piece);
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - done)));
      }
    }
    // Counts of 10 keep the setup short; key derivation is not part of what this fixture's
    // benchmark times.
    builder = std::make_unique<testing::EncryptedBackupBuilder>(dir.path() / "device",
                                                                testing::BackupEncryption{kPassword, 10, 10});
    stored = builder->store("HomeDomain", "Library/SMS/sms.db", plain);
    builder->finish();
    fs::remove(plain);  // room on the disk for the two decrypted copies
    const auto manifest = backup::readEncryptedManifest(builder->device());
    if (!manifest) std::abort();
    auto derived = backup::BackupKeys::derive(manifest.value().keyBag, kPassword, "Manifest.plist");
    if (!derived) std::abort();
    keys.emplace(std::move(derived.value()));
    // The decrypted index goes beside the device folder, not into it, so the backup's own
    // Manifest.db stays as built.
    const fs::path index = dir.path() / "Manifest.db";
    if (!backup::decryptManifestDatabaseTo(*keys, manifest.value(), builder->device(), index)) std::abort();
    const auto found = backup::findFileRecord(index, "HomeDomain", "Library/SMS/sms.db");
    // Two separate failures: the lookup itself did not work, or it worked and found no row.
    if (!found || !found.value()) std::abort();
    record = found.value()->record;
  }
};

void BM_DecryptLargeStoredFileAgainstOpenssl(benchmark::State& state) {
  // Static, so the backup is built on the first call and reused by later ones, before the timing
  // loop starts.
  static LargeFile file;
  const fs::path ours = file.dir.path() / "ours.db";
  const fs::path theirs = file.dir.path() / "openssl.db";
  // openssl gets the file's content key directly, so its time includes starting a process but no
  // password derivation. The IV is 32 hex digits, the 16 bytes of one AES block.
  const std::vector<std::string> arguments = {"enc", "-d", "-aes-256-cbc", "-K", hexOf(file.stored.key), "-iv",
                                              std::string(32, '0'), "-in", file.stored.path.string(), "-out",
                                              theirs.string()};
  // Starts above any real time, so the first round replaces it.
  double bestOurs = 1e9;
  double bestOpenssl = 1e9;
  int round = 0;
  for (auto _ : state) {
    // Removed before each round, outside both timers, so each side creates its output anew. The
    // last round's files remain for the comparison after the loop.
    fs::remove(ours);
    fs::remove(theirs);
    double oursSeconds = 0;
    double opensslSeconds = 0;
    const auto runOurs = [&] {
      const auto started = Clock::now();
      const auto done = backup::decryptStoredFileTo(*file.keys, file.record, file.stored.path, ours);
      oursSeconds = secondsSince(started);
      return static_cast<bool>(done);
    };
    const auto runTheirs = [&] {
      const auto started = Clock::now();
      const bool done = runOpenssl(arguments);
      opensslSeconds = secondsSince(started);
      return done;
    };
    // Rounds 0, 2 and 4 start with ours, 1 and 3 with openssl, so neither always gains from a file
    // the other has just read. A failure in the first skips the second.
    const bool ok = (round++ % 2 == 0) ? (runOurs() && runTheirs()) : (runTheirs() && runOurs());
    if (!ok) {
      state.SkipWithError("a decryption failed");
      return;
    }
    // Only our time counts as the iteration's; openssl's appears in the counters alone.
    state.SetIterationTime(oursSeconds);
    bestOurs = std::min(bestOurs, oursSeconds);
    bestOpenssl = std::min(bestOpenssl, opensslSeconds);
  }
  if (!sameFiles(ours, theirs)) state.SkipWithError("the two decryptions differ");
  fs::remove(ours);
  fs::remove(theirs);
  state.counters["MiB"] = static_cast<double>(file.size >> 20);
  state.counters["ours_s"] = bestOurs;
  state.counters["openssl_s"] = bestOpenssl;
  state.counters["ours_vs_openssl"] = bestOurs / bestOpenssl;  // target <= 1.2
  // Throughput covers all rounds, so it reflects their average, while the counters above hold the
  // fastest.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}
// UseManualTime makes the benchmark take the times passed to SetIterationTime.
BENCHMARK(BM_DecryptLargeStoredFileAgainstOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DeriveWithThePhonesCounts(benchmark::State& state) {
  const testing::TempDir dir;
  const testing::EncryptedBackupBuilder builder(dir.path() / "device", {kPassword, 10000, 10000000});
  const auto manifest = backup::readEncryptedManifest(builder.device());
  if (!manifest) std::abort();
  const auto parsed = backup::parseKeyBag(manifest.value().keyBag, "Manifest.plist");
  if (!parsed) std::abort();
  // Refers into parsed, which must outlive it.
  const backup::KeyBag& bag = parsed.value();
  double derive = 0;
  double bare = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    const auto keys = backup::BackupKeys::derive(manifest.value().keyBag, kPassword, "Manifest.plist");
    derive = secondsSince(started);
    // Checking for all eleven class keys ensures the timed call did the full unwrapping.
    if (!keys || keys.value().classes().size() != 11) {
      state.SkipWithError("the derivation failed");
      return;
    }
    started = Clock::now();
    // The first derivation's 32 bytes are the password of the second. They are binary and may
    // contain zeros, hence the explicit length instead of strlen.
    std::uint8_t first[32];
    std::uint8_t kek[32];
    PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::strlen(kPassword)), bag.dataProtectionSalt->data(),
                      static_cast<int>(bag.dataProtectionSalt->size()),
                      static_cast<int>(*bag.dataProtectionIterations), EVP_sha256(), 32, first);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(first), 32, bag.salt.data(), static_cast<int>(bag.salt.size()),
                      static_cast<int>(bag.iterations), EVP_sha1(), 32, kek);
    bare = secondsSince(started);
    // Keeps the otherwise unused result alive, so the baseline's work cannot be optimized away.
    benchmark::DoNotOptimize(kek);
    state.SetIterationTime(derive);
  }
  state.counters["derive_s"] = derive;
  state.counters["bare_pbkdf2_s"] = bare;
  // The part above 1 is what parsing and unwrapping add: 3.3 s against 3.0 s gives 1.1.
  state.counters["derive_vs_bare"] = derive / bare;
}
// One iteration is already long: derive and the baseline each run 10,010,000 PBKDF2 rounds per
// output block.
BENCHMARK(BM_DeriveWithThePhonesCounts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
