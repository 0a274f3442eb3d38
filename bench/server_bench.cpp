// Server speed and memory on loopback, each against a baseline measured in the same run:
// - a 64 MiB transfer fetched with vantori-receive: its time against sealing the same 64 MiB, and
//   the server's peak memory above the idle process against the file size;
// - 60 slow readers of the 64 MiB transfer at once: the server's peak memory above the idle process
//   against the 64 MiB budget and against what holding every body whole would take;
// - 4 MiB chunk downloads per second against the AES-256-GCM sealing rate of 4 MiB, both with
//   sealInPlace (seal_rate_vs_downloads) and with the cipher alone (raw_seal_rate_vs_downloads).

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/transfer_client.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "server/sync_server.h"
#include "storage/pairing_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransferSize = 64 * 1024 * 1024;
constexpr std::size_t kChunkSize = 4 * 1024 * 1024;

std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(count);
  std::mt19937_64 generator(seed);
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    const std::uint64_t value = generator();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

void writeFile(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Returns freed memory to the system and restarts the peak (VmHWM) at the current size.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Served folder, server and transfer ticket shared by the benchmarks of this process.
struct Bench {
  Bench() {
    char pattern[] = "/tmp/vantori-server-bench-XXXXXX";
    root = mkdtemp(pattern);
    const fs::path support = root / "support";
    output = root / "output";
    fs::create_directories(support);
    fs::create_directories(output);
    setenv("VANTORI_SYNC_HOME", support.c_str(), 1);

    key.assign(32, 0x5A);
    const nlohmann::json pairing = {{"token", token}, {"key", vantori::base64::encode(key)}};
    std::ofstream(support / "pairing.json") << pairing.dump();
    const nlohmann::json state = {
        {"chats",
         {{"chat-big", {{"lastRowID", 1}, {"fileName", "big.txt"}, {"title", "Big"}, {"messages", 1}, {"epoch", "E"}}}}}};
    std::ofstream(support / "state.json") << state.dump();
    {
      const std::vector<std::uint8_t> contents = randomBytes(kTransferSize, 11);
      writeFile(output / "big.txt", contents.data(), contents.size());
    }

    // Made only now, so that it loads the pairing record written above.
    server = std::make_unique<vantori::SyncServer>(
        vantori::PairingStore(support).loadOrReset(),
        [store = vantori::ExportStore(support)](const std::filesystem::path& folder, const std::set<std::string>& guids) {
          return vantori::Exporter::manifest(store, folder, guids);
        });
    server->onReady = [this](std::uint16_t ready) {
      std::lock_guard guard(mutex);
      port = ready;
      changed.notify_all();
    };
    server->update({"chat-big"}, output);
    server->start(0);
    std::unique_lock guard(mutex);
    changed.wait(guard, [this] { return port != 0; });
    for (const vantori::ManifestItem& item :
         vantori::Exporter::manifest(vantori::ExportStore(support), output, {"chat-big"})) {
      if (item.file == "big.txt") grant = server->issueTransfer(item);
    }
  }
  ~Bench() {
    server.reset();
    fs::remove_all(root);
  }

  std::string link() const {
    return "vantori://mac-import?host=192.0.2.1&port=" + std::to_string(port) + "&ticket=" + grant->ticket +
           "&key=" + vantori::base64::encodeUrlSafe(grant->key);
  }

  fs::path root;
  fs::path output;
  std::string token = "BenchToken_0123456789x";
  std::vector<std::uint8_t> key;
  std::unique_ptr<vantori::SyncServer> server;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint16_t port = 0;
  std::optional<vantori::TransferGrant> grant;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// Runs vantori-receive; true when it exited with 0.
bool receive(const std::string& link, const fs::path& output) {
  std::vector<std::string> arguments = {VANTORI_RECEIVE_PATH, link, "--host", "127.0.0.1", "-o", output.string()};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, VANTORI_RECEIVE_PATH, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One request on a new loopback connection, the reply read into `buffer` (reused, so the client
// adds no allocation of its own); the number of bytes received, or 0 on failure.
std::size_t rawExchange(std::uint16_t port, const std::string& request, std::vector<char>& buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ssize_t got;
    while (total < buffer.size() && (got = recv(fd, buffer.data() + total, buffer.size() - total, 0)) > 0) {
      total += static_cast<std::size_t>(got);
    }
  }
  if (fd >= 0) close(fd);
  return total;
}

// Seconds per AES-256-GCM seal of `size` bytes in place, over `rounds` seals of prepared data.
double secondsToSeal(std::size_t size, int rounds) {
  static const std::vector<std::uint8_t> key(32, 7);
  static std::map<std::size_t, std::vector<std::uint8_t>> prepared;
  std::vector<std::uint8_t>& buffer = prepared[size];
  if (buffer.empty()) {
    buffer = randomBytes(size, 5);
    buffer.reserve(size + 28);
  }
  const auto started = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    buffer.resize(size);
    if (!vantori::crypto::sealInPlace(buffer, key, "/v1/files/big.txt?offset=0")) return -1;
    benchmark::DoNotOptimize(buffer.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count() / rounds;
  buffer.resize(size);
  return seconds;
}

// Seconds per AES-256-GCM seal of `size` bytes that already stand behind the nonce's room (the
// server's file route): the cipher alone, without the move that sealInPlace makes.
double secondsToSealReserved(std::size_t size, int rounds) {
  static const std::vector<std::uint8_t> key(32, 7);
  static std::map<std::size_t, std::vector<std::uint8_t>> prepared;
  std::vector<std::uint8_t>& buffer = prepared[size];
  if (buffer.empty()) {
    buffer = randomBytes(size + vantori::crypto::kNonceSize, 5);
    buffer.reserve(size + vantori::crypto::kSealOverhead);
  }
  const auto started = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    buffer.resize(size + vantori::crypto::kNonceSize);
    if (!vantori::crypto::sealReserved(buffer, key, "/v1/files/big.txt?offset=0")) return -1;
    benchmark::DoNotOptimize(buffer.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count() / rounds;
  buffer.resize(size + vantori::crypto::kNonceSize);
  return seconds;
}

void BM_Transfer64MiBWithVantoriReceive(benchmark::State& state) {
  Bench& shared = bench();
  const fs::path received = shared.root / "received.txt";
  if (!shared.grant || !receive(shared.link(), received) || fs::file_size(received) != kTransferSize) {
    state.SkipWithError("the transfer did not arrive whole");
    return;
  }
  const double sealSeconds = secondsToSeal(kTransferSize, 3);

  resetPeak();
  const std::int64_t idle = statusBytes("VmRSS");
  double total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!receive(shared.link(), received)) {
      state.SkipWithError("vantori-receive failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const std::int64_t peak = statusBytes("VmHWM");
  const double perTransfer = total / static_cast<double>(state.iterations());
  state.counters["transfer_ms"] = perTransfer * 1000;
  state.counters["seal_64MiB_ms"] = sealSeconds * 1000;
  state.counters["time_vs_seal"] = perTransfer / sealSeconds;
  state.counters["server_peak_over_idle_MiB"] = static_cast<double>(peak - idle) / (1024.0 * 1024.0);
  state.counters["peak_over_idle_vs_file"] = static_cast<double>(peak - idle) / static_cast<double>(kTransferSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTransferSize));
}
BENCHMARK(BM_Transfer64MiBWithVantoriReceive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same transfer with a lean in-process client, to tell the server's share from the tool's
// (process start, opening and writing the file).
void BM_Transfer64MiBRawClient(benchmark::State& state) {
  Bench& shared = bench();
  if (!shared.grant) {
    state.SkipWithError("no ticket");
    return;
  }
  const std::string request = "GET /v1/transfer/" + shared.grant->ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<char> buffer(kTransferSize + 4096);
  const double sealSeconds = secondsToSeal(kTransferSize, 3);
  double total = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::size_t received = rawExchange(shared.port, request, buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (received < kTransferSize + 28 || std::memcmp(buffer.data(), "HTTP/1.1 200 OK", 15) != 0) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double perTransfer = total / static_cast<double>(state.iterations());
  state.counters["transfer_ms"] = perTransfer * 1000;
  state.counters["seal_64MiB_ms"] = sealSeconds * 1000;
  state.counters["time_vs_seal"] = perTransfer / sealSeconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTransferSize));
}
BENCHMARK(BM_Transfer64MiBRawClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Connections that fetch the transfer and read it slowly: 16 KiB per connection every 5 ms, through
// small receive buffers, so that the server holds each one's response for the whole window.
void BM_SixtySlowReadersOf64MiBTransfer(benchmark::State& state) {
  constexpr int kReaders = 60;
  constexpr auto kWindow = std::chrono::seconds(2);
  Bench& shared = bench();
  if (!shared.grant) {
    state.SkipWithError("no ticket");
    return;
  }
  const std::string request = "GET /v1/transfer/" + shared.grant->ticket + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<char> chunk(16 * 1024);
  double peakOverIdle = 0;
  double idleMiB = 0;
  double readMiB = 0;
  for (auto _ : state) {
    resetPeak();
    const std::int64_t idle = statusBytes("VmRSS");
    std::int64_t peak = idle;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 64 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // Four loopback hosts, so that each stays within its share of the server's connections.
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i % 4));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(shared.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        state.SkipWithError("a reader could not connect");
        for (const int open : readers) close(open);
        if (fd >= 0) close(fd);
        return;
      }
      readers.push_back(fd);
    }
    std::int64_t received = 0;
    const auto until = Clock::now() + kWindow;
    while (Clock::now() < until) {
      for (const int fd : readers) {
        const ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) received += got;
      }
      peak = std::max(peak, statusBytes("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peak = std::max(peak, statusBytes("VmHWM"));
    for (const int fd : readers) close(fd);
    peakOverIdle = std::max(peakOverIdle, static_cast<double>(peak - idle));
    idleMiB = static_cast<double>(idle) / (1024.0 * 1024.0);
    readMiB = static_cast<double>(received) / (1024.0 * 1024.0);
    // Let the server see the closes before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["idle_MiB"] = idleMiB;
  state.counters["read_MiB"] = readMiB;
  state.counters["server_peak_over_idle_MiB"] = peakOverIdle / (1024.0 * 1024.0);
  state.counters["peak_over_idle_vs_64MiB"] = peakOverIdle / static_cast<double>(64 * 1024 * 1024);
  state.counters["peak_over_idle_vs_whole_bodies"] = peakOverIdle / (static_cast<double>(kReaders) * kTransferSize);
}
BENCHMARK(BM_SixtySlowReadersOf64MiBTransfer)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChunkDownloads4MiB(benchmark::State& state) {
  Bench& shared = bench();
  const std::string target = "/v1/files/big.txt?offset=" + std::to_string(kChunkSize);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + shared.token + "\r\n\r\n";
  {
    const auto check = vantori::exchange("127.0.0.1", shared.port, request);
    if (!check.value || check.value->status != 200 ||
        vantori::crypto::open(check.value->body, shared.key, target).value_or(std::vector<std::uint8_t>()).size() !=
            kChunkSize) {
      state.SkipWithError("the chunk did not arrive whole");
      return;
    }
  }
  // The baseline is measured between the downloads, so that both see the same machine load.
  double total = 0;
  double sealTotal = 0;
  double rawSealTotal = 0;
  std::vector<char> buffer(kChunkSize + 4096);
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::size_t received = rawExchange(shared.port, request, buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (received < kChunkSize + 28 || std::memcmp(buffer.data(), "HTTP/1.1 200 OK", 15) != 0) {
      state.SkipWithError("a chunk failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    sealTotal += secondsToSeal(kChunkSize, 1);
    rawSealTotal += secondsToSealReserved(kChunkSize, 1);
  }
  const double downloadsPerSecond = static_cast<double>(state.iterations()) / total;
  const double sealsPerSecond = static_cast<double>(state.iterations()) / sealTotal;
  state.counters["downloads_per_s"] = downloadsPerSecond;
  state.counters["seals_per_s"] = sealsPerSecond;
  state.counters["seal_rate_vs_downloads"] = sealsPerSecond / downloadsPerSecond;
  state.counters["raw_seal_rate_vs_downloads"] =
      static_cast<double>(state.iterations()) / rawSealTotal / downloadsPerSecond;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunkSize));
}
BENCHMARK(BM_ChunkDownloads4MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SealAes256Gcm4MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> key(32, 7);
  std::vector<std::uint8_t> buffer = randomBytes(kChunkSize, 5);
  buffer.reserve(kChunkSize + 28);
  for (auto _ : state) {
    buffer.resize(kChunkSize);
    benchmark::DoNotOptimize(vantori::crypto::sealInPlace(buffer, key, "/v1/files/big.txt?offset=0"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunkSize));
}
BENCHMARK(BM_SealAes256Gcm4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
