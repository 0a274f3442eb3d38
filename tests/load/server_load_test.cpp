// A bounded load test of the sync server on 127.0.0.1: the server runs in a child process with the
// program's connection cap, 200 concurrent clients make 20,000 authorised manifest and chunk
// requests mixed with 2,000 malformed heads while 1,000 idle connections are held open in waves,
// and every answer is checked, down to the opened bodies. The server's memory afterwards is
// compared with its memory after a warm-up. It stops by itself: a fixed number of requests, a
// time limit for the whole run and a timeout on every socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "export/manifest_item.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "server/route.h"
#include "server/sync_server.h"
#include "client/transfer_client.h"
#include "tests/load/server_process.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::openDescriptors;
using testing::ServedFolder;
using testing::ServerProcess;
using testing::statusBytes;
using testing::TestSocket;

constexpr int kClients = 200;
constexpr int kAuthorisedRequests = 20'000;
constexpr int kMalformedHeads = 2'000;
constexpr int kIdleConnections = 1'000;
// 200 clients and 40 held connections stay below the cap of 256 open connections, so that no
// authorised request meets the cap; the rest of the cap is room for connections whose close the
// server has not yet seen.
constexpr int kIdleWave = 40;
constexpr auto kIdleHold = 120ms;
// Shortened from the program's 10 s so that the last idle wave can outlive it within the test;
// still far above the time any head of this test waits for the server.
constexpr auto kHeadTimeout = 4s;
constexpr auto kTimeLimit = 150s;
constexpr auto kSocketTimeout = 30s;

// One served export file.
struct ServedFile {
  std::string guid;
  std::string name;
  std::string epoch;
  std::int64_t messages = 0;
  std::string contents;
};

// The file name percent-encoded for a request target (every byte outside the unreserved set).
std::string percentEncoded(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// What one connection gave back.
struct Exchange {
  bool connected = false;
  std::string bytes;
  bool closed = false;  // the server closed (or reset) the connection before the timeout
};

enum class Sending {
  whole,         // the request, then wait for the server to close
  thenShutdown,  // the bytes, then close the sending side, then wait
};

// Owns a socket descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One connection to 127.0.0.1: sends `request`, reads until the server closes or kSocketTimeout
// passes without it. The room for the body is reserved once the head tells its length.
Exchange exchange(std::uint16_t port, std::string_view request, Sending sending = Sending::whole) {
  Exchange result;
  const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return result;
  result.connected = true;
  // A server that closes early (an oversized head) makes sending fail; what it answered still counts.
  while (!request.empty()) {
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  if (sending == Sending::thenShutdown) ::shutdown(socket.get(), SHUT_WR);
  const auto deadline = Clock::now() + kSocketTimeout;
  bool reserved = false;
  char chunk[64 * 1024];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return result;
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return result;
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result.closed = true;
      return result;
    }
    result.bytes.append(chunk, static_cast<std::size_t>(got));
    if (!reserved) {
      const std::size_t end = result.bytes.find("\r\n\r\n");
      const std::size_t length = result.bytes.find("Content-Length: ");
      if (end != std::string::npos) {
        reserved = true;
        if (length < end) {
          const std::size_t body = std::strtoull(result.bytes.c_str() + length + 16, nullptr, 10);
          result.bytes.reserve(end + 4 + std::min<std::size_t>(body, kMaxChunk + crypto::kSealOverhead));
        }
      }
    }
  }
}

// Collects what went wrong, keeping the first few descriptions.
class Findings {
 public:
  void add(const std::string& what) {
    std::lock_guard guard(mutex_);
    ++count_;
    if (examples_.size() < 20) examples_.push_back(what);
  }
  int count() const {
    std::lock_guard guard(mutex_);
    return count_;
  }
  std::string summary() const {
    std::lock_guard guard(mutex_);
    std::string text = std::to_string(count_) + " finding(s)";
    for (const std::string& example : examples_) text += "\n  " + example;
    return text;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<std::string> examples_;
};

// A head the routes must answer with `status` (and an empty body, unless 200), or close without a
// response when `status` is 0.
struct MalformedHead {
  std::string name;
  std::string bytes;
  Sending sending = Sending::whole;
  int status = 0;
  std::string reason;
};

struct Job {
  enum class Kind { manifest, chunk, wholeFile, malformed } kind = Kind::manifest;
  int file = -1;
  std::int64_t offset = 0;
  int malformed = -1;
  int serial = 0;
};

class ServerLoad : public ::testing::Test {
 protected:
  ServerLoad() {
    // Forked first: the child starts with the small test process, before any file or thread.
    SyncServer::Options options;
    options.headTimeout = kHeadTimeout;
    // Every client here is one host, 127.0.0.1: its share is the whole cap, as it was before hosts
    // had shares (the shares have their own test).
    options.maxConnectionsPerPeer = options.maxConnections;
    std::set<std::string> guids;
    for (const ServedFile& file : files) guids.insert(file.guid);
    server = std::make_unique<ServerProcess>(folder, guids, options);
    baseDescriptors = openDescriptors(server->pid());

    for (std::size_t i = 0; i < files.size(); ++i) {
      ServedFile& file = files[i];
      file.contents = testing::randomText(static_cast<std::size_t>(sizes[i]), static_cast<std::uint32_t>(i + 7));
      folder.addChat(file.guid, file.name, file.contents, "Chat " + std::to_string(i), file.messages, file.epoch);
    }

    // The token and key as the served support folder holds them.
    std::ifstream in(folder.support() / "pairing.json");
    const nlohmann::json pairing = nlohmann::json::parse(in);
    token = pairing.at("token").get<std::string>();
    key = base64::decode(pairing.at("key").get<std::string>()).value_or(std::vector<std::uint8_t>());
    malformed = malformedHeads();

    // The clients' large buffers go straight back to the system when freed; a server process that
    // died shows as failed requests and a failed trim, not as SIGPIPE.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::signal(SIGPIPE, SIG_IGN);
  }

  std::string authorised(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  }

  // Checks a sealed manifest answer for `target`; an empty text when it is right.
  std::string checkManifest(const Exchange& got, const std::string& target) const {
    if (!got.connected) return "could not connect";
    const std::optional<HttpReply> reply = parseHttpReply(got.bytes);
    if (!reply) {
      return "no whole response (" + std::to_string(got.bytes.size()) + " bytes, " +
             (got.closed ? "closed" : "timed out") + ")";
    }
    if (reply->status != 200) return "status " + std::to_string(reply->status);
    if (reply->headers.count("content-type") == 0 || reply->headers.at("content-type") != "application/octet-stream") {
      return "no octet-stream content type";
    }
    const auto plain = crypto::open(reply->body, key, target);
    if (!plain) return "the body does not open with the pairing key and the target";
    const nlohmann::json body = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
    if (!body.is_object() || !body.contains("chats") || !body["chats"].is_array()) return "no chats array";
    if (body["chats"].size() != files.size()) return "lists " + std::to_string(body["chats"].size()) + " files";
    std::set<std::string> seen;
    for (const nlohmann::json& entry : body["chats"]) {
      const std::optional<ManifestItem> item = manifestItemFromJson(entry);
      if (!item) return "an item does not decode: " + entry.dump();
      const auto file =
          std::find_if(files.begin(), files.end(), [&](const ServedFile& f) { return f.name == item->file; });
      if (file == files.end()) return "unknown file " + item->file;
      if (item->id != file->guid || item->size != static_cast<std::int64_t>(file->contents.size()) ||
          item->epoch != file->epoch || item->messages != file->messages) {
        return "wrong item " + entry.dump();
      }
      seen.insert(item->file);
    }
    if (seen.size() != files.size()) return "a file is listed twice";
    return "";
  }

  // Fetches one chunk and checks it against the file at `offset`; the plaintext, or nothing with
  // `problem` set.
  std::optional<std::vector<std::uint8_t>> fetchChunk(int index, std::int64_t offset, std::string& problem) const {
    const ServedFile& file = files[static_cast<std::size_t>(index)];
    const std::string target = "/v1/files/" + percentEncoded(file.name) + "?offset=" + std::to_string(offset);
    const Exchange got = exchange(server->port(), authorised(target));
    const std::optional<HttpReply> reply = parseHttpReply(got.bytes);
    const std::string where = file.name + " at " + std::to_string(offset) + ": ";
    if (!got.connected) {
      problem = where + "could not connect";
      return std::nullopt;
    }
    if (!reply) {
      problem = where + "no whole response (" + std::to_string(got.bytes.size()) + " bytes, " +
                (got.closed ? "closed" : "timed out") + ")";
      return std::nullopt;
    }
    const std::int64_t size = static_cast<std::int64_t>(file.contents.size());
    const std::map<std::string, std::string> expected = {
        {"content-type", "application/octet-stream"},
        {"x-file-size", std::to_string(size)},
        {"x-offset", std::to_string(offset)},
        {"x-epoch", file.epoch},
    };
    for (const auto& [name, value] : expected) {
      const auto found = reply->headers.find(name);
      if (found == reply->headers.end() || found->second != value) {
        problem = where + "header " + name + " is not " + value + " (status " + std::to_string(reply->status) + ")";
        return std::nullopt;
      }
    }
    std::optional<std::vector<std::uint8_t>> plain = crypto::open(reply->body, key, target);
    if (!plain) {
      problem = where + "the body does not open with the pairing key and the target";
      return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(kMaxChunk, size - offset));
    // An empty chunk has no data pointer, which memcmp must not be given even for zero bytes.
    const bool same =
        plain->size() == length && (length == 0 || std::memcmp(plain->data(), file.contents.data() + offset, length) == 0);
    if (!same) {
      problem = where + "the chunk is not the file's bytes (" + std::to_string(plain->size()) + " bytes)";
      return std::nullopt;
    }
    return plain;
  }

  // Runs one job; the number of requests it made. Problems go to `findings`.
  int run(const Job& job, Findings& findings) const {
    switch (job.kind) {
      case Job::Kind::manifest: {
        const std::string target =
            job.serial % 2 == 0 ? "/v1/manifest" : "/v1/manifest?since=" + std::to_string(job.serial);
        const std::string problem = checkManifest(exchange(server->port(), authorised(target)), target);
        if (!problem.empty()) findings.add("manifest " + target + ": " + problem);
        return 1;
      }
      case Job::Kind::chunk: {
        std::string problem;
        if (!fetchChunk(job.file, job.offset, problem)) findings.add(problem);
        return 1;
      }
      case Job::Kind::wholeFile: {
        const ServedFile& file = files[static_cast<std::size_t>(job.file)];
        std::string whole;
        int requests = 0;
        while (requests == 0 || whole.size() < file.contents.size()) {
          std::string problem;
          ++requests;
          const auto plain = fetchChunk(job.file, static_cast<std::int64_t>(whole.size()), problem);
          if (!plain) {
            findings.add("whole " + problem);
            return requests;
          }
          whole.append(plain->begin(), plain->end());
        }
        if (whole != file.contents) findings.add("whole " + file.name + ": reassembled bytes differ");
        return requests;
      }
      case Job::Kind::malformed: {
        const MalformedHead& head = malformed[static_cast<std::size_t>(job.malformed)];
        const Exchange got = exchange(server->port(), head.bytes, head.sending);
        if (!got.closed) {
          findings.add(head.name + ": the connection stayed open");
        } else if (head.status == 0) {
          if (!got.bytes.empty()) findings.add(head.name + ": answered although it should be closed");
        } else {
          const std::optional<HttpReply> reply = parseHttpReply(got.bytes);
          if (!reply || reply->status != head.status || reply->reason != head.reason) {
            findings.add(head.name + ": answered " + got.bytes.substr(0, got.bytes.find('\r')));
          } else if (head.status == 200) {
            const std::string problem = checkManifest(got, "/v1/manifest");
            if (!problem.empty()) findings.add(head.name + ": " + problem);
          } else if (!reply->body.empty() || reply->headers.size() != 3) {
            findings.add(head.name + ": extra headers or a body");
          }
        }
        return 1;
      }
    }
    return 0;
  }

  // The malformed heads, each sent kMalformedHeads / size() times.
  std::vector<MalformedHead> malformedHeads() const {
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    std::string wrong = token;
    wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
    std::string oversized = "GET /v1/manifest?pad=";
    oversized += std::string(16'385 - oversized.size(), 'a');
    std::string manyLines = "GET /v1/manifest HTTP/1.1\r\n";
    while (manyLines.size() < 40'000) manyLines += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    return {
        {"POST", "POST /v1/manifest HTTP/1.1\r\n" + auth + "\r\n", Sending::whole, 405, "Method Not Allowed"},
        {"lower-case get", "get /v1/manifest HTTP/1.1\r\n" + auth + "\r\n", Sending::whole, 405, "Method Not Allowed"},
        {"DELETE of a file", "DELETE /v1/files/small.txt HTTP/1.1\r\n" + auth + "\r\n", Sending::whole, 405,
         "Method Not Allowed"},
        {"one-field request line", "GET\r\n" + auth + "\r\n", Sending::whole, 405, "Method Not Allowed"},
        {"target alone", "/v1/manifest\r\n" + auth + "\r\n", Sending::whole, 405, "Method Not Allowed"},
        {"empty head", "\r\n\r\n", Sending::whole, 405, "Method Not Allowed"},
        {"no terminator then close", "GET /v1/manifest HTTP/1.1\r\n" + auth, Sending::thenShutdown, 0, ""},
        {"half a request line then close", "GET /v1/fi", Sending::thenShutdown, 0, ""},
        {"16,385 bytes without terminator", oversized, Sending::whole, 0, ""},
        {"40,000 bytes of header lines without the empty line", manyLines, Sending::whole, 0, ""},
        {"invalid UTF-8 in a header line", "GET /v1/manifest HTTP/1.1\r\nX-Junk: \xFF\xFE\xC0\xAF\r\n" + auth + "\r\n",
         Sending::whole, 200, "OK"},
        {"invalid UTF-8 in the file name", "GET /v1/files/\xFF\xFEsmall.txt HTTP/1.1\r\n" + auth + "\r\n",
         Sending::whole, 404, "Not Found"},
        {"invalid UTF-8 in the token", "GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer \xFF" + token + "\r\n\r\n",
         Sending::whole, 401, "Unauthorized"},
        {"wrong token", "GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " + wrong + "\r\n\r\n", Sending::whole, 401,
         "Unauthorized"},
        {"no token", "GET /v1/files/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Sending::whole, 401,
         "Unauthorized"},
        {"lower-case bearer", "GET /v1/manifest HTTP/1.1\r\nAuthorization: bearer " + token + "\r\n\r\n",
         Sending::whole, 401, "Unauthorized"},
        {"wrong token on an unknown path", "GET /v1/nothing HTTP/1.1\r\nAuthorization: Bearer " + wrong + "\r\n\r\n",
         Sending::whole, 401, "Unauthorized"},
        {"unknown path", "GET /v1/nothing HTTP/1.1\r\n" + auth + "\r\n", Sending::whole, 404, "Not Found"},
        {"path out of the folder", "GET /v1/files/..%2Fsupport%2Fpairing.json HTTP/1.1\r\n" + auth + "\r\n",
         Sending::whole, 404, "Not Found"},
        {"transfer without a ticket", "GET /v1/transfer/ HTTP/1.1\r\n\r\n", Sending::whole, 404, "Not Found"},
    };
  }

  // Runs `jobs` on kClients threads until all are done or `deadline` passes; requests made.
  int runJobs(const std::vector<Job>& jobs, Findings& findings, Clock::time_point deadline) const {
    std::atomic<std::size_t> next{0};
    std::atomic<int> requests{0};
    std::atomic<bool> late{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
          if (Clock::now() > deadline) {
            late = true;
            return;
          }
          requests += run(jobs[i], findings);
        }
      });
    }
    for (std::thread& client : clients) client.join();
    if (late) findings.add("the time limit ran out after " + std::to_string(requests.load()) + " requests");
    return requests;
  }

  // Holds kIdleConnections connections in waves of kIdleWave: each wave idles for kIdleHold and
  // must still be open then (below the cap, before the head timeout); the last one is held past the
  // head timeout and must be closed by the server without a response, not before the timeout.
  void holdIdleConnections(Findings& findings) const {
    const int waves = kIdleConnections / kIdleWave;
    for (int wave = 0; wave < waves; ++wave) {
      const bool last = wave == waves - 1;
      std::vector<std::unique_ptr<TestSocket>> idle;
      const auto opened = Clock::now();
      for (int i = 0; i < kIdleWave; ++i) {
        idle.push_back(std::make_unique<TestSocket>(server->port()));
        if (!idle.back()->connected()) findings.add("idle connection could not connect");
        // Some say nothing, some start a head and stop.
        if (i % 3 == 1) idle.back()->send("GET /v1/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        if (i % 3 == 2) idle.back()->send("G");
      }
      if (!last) {
        std::this_thread::sleep_for(kIdleHold);
        for (auto& socket : idle) {
          const TestSocket::Received received = socket->readAll(1ms);
          if (received.closed || !received.bytes.empty()) {
            findings.add("idle connection of wave " + std::to_string(wave) + " was closed or answered early");
          }
        }
        continue;
      }
      for (auto& socket : idle) {
        const auto left = kHeadTimeout + 10s - (Clock::now() - opened);
        const TestSocket::Received received =
            socket->readAll(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        if (!received.closed || !received.bytes.empty()) {
          findings.add("idle connection past the head timeout was not closed without a response");
        } else if (Clock::now() - opened < kHeadTimeout) {
          findings.add("idle connection was closed before the head timeout");
        }
      }
    }
  }

  // Waits until the server process holds only its own descriptors again (every connection closed).
  bool waitForQuiet() const {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      if (openDescriptors(server->pid()) <= baseDescriptors) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The server's resident memory after handing freed memory back.
  std::int64_t settledMemory() const {
    EXPECT_TRUE(waitForQuiet()) << "connections still open: " << openDescriptors(server->pid()) << " descriptors, "
                                << baseDescriptors << " at the start";
    EXPECT_TRUE(server->trim());
    return statusBytes(server->pid(), "VmRSS");
  }

  std::vector<Job> loadJobs() const {
    std::vector<Job> jobs;
    std::mt19937 random(2024);
    const auto size = [&](int index) {
      return static_cast<std::int64_t>(files[static_cast<std::size_t>(index)].contents.size());
    };
    const auto add = [&](Job::Kind kind, int file, std::int64_t offset) {
      Job job;
      job.kind = kind;
      job.file = file;
      job.offset = offset;
      jobs.push_back(job);
    };
    int authorised = 0;
    // Whole files fetched chunk by chunk: 3, 2 and 1 requests for the large ones, 1 for the others.
    const std::vector<std::pair<int, int>> wholeFetches = {{0, 40}, {1, 40}, {2, 20}, {3, 60},
                                                           {4, 60}, {5, 60}, {6, 60}, {7, 60}};
    for (const auto& [file, times] : wholeFetches) {
      const std::int64_t chunks = std::max<std::int64_t>(1, (size(file) + kMaxChunk - 1) / kMaxChunk);
      for (int i = 0; i < times; ++i) add(Job::Kind::wholeFile, file, 0);
      authorised += times * static_cast<int>(chunks);
    }
    // Single chunks of the large files at any offset up to their size (4 MiB chunks and tails).
    for (int i = 0; i < 120; ++i) {
      const int file = static_cast<int>(random() % 3);
      add(Job::Kind::chunk, file, static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size(file) + 1)));
      ++authorised;
    }
    const int manifests = 8'000;
    for (int i = 0; i < manifests; ++i) add(Job::Kind::manifest, -1, 0);
    authorised += manifests;
    // The rest: chunks of the small files, the end of a file (an empty chunk) now and then.
    while (authorised < kAuthorisedRequests) {
      const int file = 3 + static_cast<int>(random() % 5);
      const std::int64_t offset =
          random() % 16 == 0 ? size(file)
                             : static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size(file) + 1));
      add(Job::Kind::chunk, file, offset);
      ++authorised;
    }
    for (int i = 0; i < kMalformedHeads; ++i) {
      Job job;
      job.kind = Job::Kind::malformed;
      job.malformed = i % static_cast<int>(malformed.size());
      jobs.push_back(job);
    }
    std::shuffle(jobs.begin(), jobs.end(), random);
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].serial = static_cast<int>(i);
    return jobs;
  }

  // A smaller run of the same mix, so that the allocator's caches are part of the start figure.
  std::vector<Job> warmUpJobs() const {
    std::vector<Job> jobs;
    for (int i = 0; i < 400; ++i) {
      Job job;
      job.serial = i;
      if (i % 4 == 0) {
        job.kind = Job::Kind::wholeFile;
        job.file = (i / 4) % static_cast<int>(files.size());
      } else if (i % 4 == 1) {
        job.kind = Job::Kind::malformed;
        job.malformed = (i / 4) % static_cast<int>(malformed.size());
      } else if (i % 4 == 2) {
        job.kind = Job::Kind::chunk;
        job.file = 3 + (i / 4) % 5;
      }
      jobs.push_back(job);
    }
    return jobs;
  }

  ServedFolder folder;
  std::vector<ServedFile> files = {
      {"chat-big", "big.txt", "EPOCH-BIG", 90'000, {}},
      {"chat-edge", "edge.txt", "EPOCH-EDGE", 40'000, {}},
      {"chat-exact", "exact.txt", "EPOCH-EXACT", 30'000, {}},
      {"chat-one", "one.txt", "EPOCH-ONE", 1, {}},
      {"chat-short", "short.txt", "EPOCH-SHORT", 7, {}},
      {"chat-ana", "Ana & Bo \xE2\x98\x95.txt", "EPOCH-ANA", 120, {}},
      {"chat-64k", "small.txt", "EPOCH-64K", 600, {}},
      {"chat-256k", "medium.txt", "EPOCH-256K", 2'400, {}},
  };
  // 10 MiB and a tail (three chunks), 4 MiB and one byte, exactly 4 MiB, and small files.
  const std::vector<std::int64_t> sizes = {
      10 * kMaxChunk / 4 + 321, kMaxChunk + 1, kMaxChunk, 1, 777, 16'384, 65'537, 262'149};
  std::unique_ptr<ServerProcess> server;
  std::size_t baseDescriptors = 0;
  std::string token;
  std::vector<std::uint8_t> key;
  std::vector<MalformedHead> malformed;
};

TEST_F(ServerLoad, answersEveryRequestUnderLoadAndReturnsItsMemory) {
  ASSERT_EQ(token, folder.token());
  ASSERT_EQ(key.size(), 32u);
  const auto deadline = Clock::now() + kTimeLimit;

  Findings warmUp;
  runJobs(warmUpJobs(), warmUp, deadline);
  ASSERT_EQ(warmUp.count(), 0) << warmUp.summary();
  const std::int64_t startMemory = settledMemory();
  ASSERT_GT(startMemory, 0);
  // The peak of the load alone (clear_refs 5 restarts VmHWM); the lifetime peak where refused.
  std::ofstream("/proc/" + std::to_string(server->pid()) + "/clear_refs") << "5";

  const std::vector<Job> jobs = loadJobs();
  Findings findings;
  Findings idleFindings;
  const auto started = Clock::now();
  std::thread idle([&] { holdIdleConnections(idleFindings); });
  const int requests = runJobs(jobs, findings, deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  idle.join();

  EXPECT_EQ(requests, kAuthorisedRequests + kMalformedHeads);
  EXPECT_EQ(findings.count(), 0) << findings.summary();
  EXPECT_EQ(idleFindings.count(), 0) << idleFindings.summary();

  // Still answering afterwards: a manifest and a whole large file.
  Findings after;
  Job manifest;
  run(manifest, after);
  Job whole;
  whole.kind = Job::Kind::wholeFile;
  whole.file = 0;
  EXPECT_EQ(run(whole, after), 3);
  EXPECT_EQ(after.count(), 0) << after.summary();

  const std::int64_t peakMemory = statusBytes(server->pid(), "VmHWM");
  const std::int64_t endMemory = settledMemory();
  EXPECT_LE(static_cast<double>(endMemory), static_cast<double>(startMemory) * 1.10)
      << "start " << startMemory << " bytes, end " << endMemory << " bytes";

  const double mib = 1024.0 * 1024.0;
  RecordProperty("requests_per_second", std::to_string(static_cast<int>(requests / seconds)));
  RecordProperty("server_peak_MiB", std::to_string(static_cast<double>(peakMemory) / mib));
  std::printf(
      "load: %d requests in %.2f s (%.0f per second, %.0f authorised per second); server memory %.1f MiB "
      "at the start, peak %.1f MiB, %.1f MiB after\n",
      requests, seconds, requests / seconds, kAuthorisedRequests / seconds, static_cast<double>(startMemory) / mib,
      static_cast<double>(peakMemory) / mib, static_cast<double>(endMemory) / mib);
}

}  // namespace
}  // namespace vantori
