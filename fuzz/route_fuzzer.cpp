// The server's request path without sockets: a head (repaired to UTF-8, as the connection does)
// routed against a real served folder. Every answer is one of the routes' fixed status lines, and
// every sealed body opens with the right key to exactly the bytes of a served export file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_store.h"
#include "export/exporter.h"
#include "fuzz/fuzz_support.h"
#include "platform/crypto.h"
#include "platform/utf8.h"
#include "server/request_head.h"
#include "server/receiver_page.h"
#include "server/response.h"
#include "server/route.h"

using namespace vantori;

namespace {

// A fixed clock keeps ticket expiry independent of when the fuzzer runs, so an input that fails
// once fails again on replay.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// What the harness serves: export files in a real output folder, listed in a real state.json.
struct Served {
  ServedState state;
  std::map<std::string, std::string> files;  // served name to contents
  std::map<std::string, TransferTicket> tickets;
  std::string outside;                       // contents of a file the routes must never give out

  Served() {
    const std::filesystem::path support = fuzzing::supportFolder();
    const std::filesystem::path output = fuzzing::scratch() / "out";
    std::filesystem::create_directories(output);

    // The contents have different lengths (48, 701, 0 and 8 bytes), and checkFileBody relies on
    // that to tell the files apart by size. The names cover non-ASCII bytes, spaces, and a literal
    // %41 that must not end up decoded to A.
    files = {
        {"one.txt", "{\"id\":1,\"text\":\"hello\"}\n{\"id\":2,\"text\":\"again\"}\n"},
        {"Two \xC3\xA9 (2) Vantori Wrapped.jsonl.txt", std::string(700, 'x') + "\n"},
        {"empty.txt", ""},
        {"Per cent %41 & more?.txt", "percent\n"},
    };
    for (const auto& [name, contents] : files) fuzzing::writeFile(output / name, contents);
    outside = "outside the export folder\n";
    fuzzing::writeFile(fuzzing::scratch() / "outside.txt", outside);
    fuzzing::writeFile(output / "hidden.txt", outside);

    nlohmann::json chats = nlohmann::json::object();
    int n = 0;
    // The map iterates in byte order of the names, so chat-1 is the "Per cent" file, chat-2 "Two",
    // chat-3 empty.txt and chat-4 one.txt.
    for (const auto& [name, contents] : files) {
      const std::string guid = "chat-" + std::to_string(++n);
      chats[guid] = {{"lastRowID", n}, {"fileName", name}, {"title", "Title " + std::to_string(n)},
                     {"messages", n}, {"epoch", "E-" + std::to_string(n)}};
      state.guids.insert(guid);
    }
    // These entries must stay out of the manifest, which checkOk requires to hold as many chats as
    // there are files. The first climbs out of the folder and the second names a file that was not
    // written.
    chats["chat-outside"] = {{"lastRowID", 1}, {"fileName", "../outside.txt"}};
    chats["chat-missing"] = {{"lastRowID", 1}, {"fileName", "missing.txt"}};
    chats["chat-hidden"] = {{"lastRowID", 1}, {"fileName", "hidden.txt"}};  // not among the served guids
    // chat-gone is the reverse case: a served guid with no entry in state.json.
    state.guids.insert({"chat-outside", "chat-missing", "chat-gone"});
    fuzzing::writeFile(support / "state.json", nlohmann::json{{"chats", chats}}.dump());

    state.token = std::string(fuzzing::kServedToken);
    // The pairing key and the three ticket keys all differ, so a body sealed with the wrong one
    // does not open in checkOk.
    state.key.assign(32, 0x5A);
    state.folder = output;
    tickets[std::string(fuzzing::kLiveTicket)] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 0x33), kNow + std::chrono::hours(1)};
    // This ticket expires exactly at kNow, the boundary case. Were it still honoured, the transfer
    // would fail in checkOk, which opens transfers with the live ticket's key only.
    tickets[std::string(fuzzing::kExpiredTicket)] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 0x44), kNow};
    tickets[std::string(fuzzing::kMissingFileTicket)] = TransferTicket{"missing.txt", std::vector<std::uint8_t>(32, 0x55), kNow + std::chrono::hours(1)};
  }
};

// Built on the first call and then shared as const by all inputs, so the folder and state.json are
// written once per process.
const Served& served() {
  static const Served value;
  return value;
}

// A missing header and an empty one both come back as an empty string, and the callers treat them
// alike.
std::string header(const Response& response, const std::string& name) {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? std::string() : found->second;
}

// The response does not say which file it came from, so the file is found by its announced size,
// and the bytes are then compared from the announced offset.
void checkFileBody(const Served& s, const Response& response, const std::vector<std::uint8_t>& plain) {
  const std::string size = header(response, "X-File-Size");
  const std::string offsetText = header(response, "X-Offset");
  fuzzing::require(!size.empty() && !offsetText.empty() && !header(response, "X-Epoch").empty(),
                   "a file chunk carries size, offset and epoch");
  const std::size_t offset = std::stoull(offsetText);
  const std::string text(plain.begin(), plain.end());
  bool matched = false;
  for (const auto& [name, contents] : s.files) {
    // substr throws when the offset is past the end, so such files are skipped first. An offset
    // equal to the size is allowed and gives an empty chunk, as at 48 in one.txt or 0 in
    // empty.txt.
    if (std::to_string(contents.size()) != size || offset > contents.size()) continue;
    if (contents.substr(offset, static_cast<std::size_t>(kMaxChunk)) == text) matched = true;
  }
  fuzzing::require(matched, "a file chunk is the served file's bytes from its offset");
}

void checkOk(const Served& s, const Response& response, const std::string& target) {
  fuzzing::require(response.reason == "OK", "200 reads OK");
  // Both sides are booleans, so this demands exactly one of the two: a manifest without a source,
  // or a source without the manifest flag.
  fuzzing::require(response.manifestServed != response.source.has_value(),
                   "a manifest is sealed in memory, a file chunk or transfer streamed from its file");
  const std::optional<std::vector<std::uint8_t>> body = drainedBody(response);
  fuzzing::require(body.has_value() && body->size() == response.contentLength(),
                   "the body has the announced length");
  fuzzing::require(header(response, "Content-Type") == "application/octet-stream", "a sealed body is an octet stream");
  if (response.manifestServed) {
    // The target must be the string exactly as the request head carried it, because the body is
    // opened with it as well as with the key.
    const auto plain = crypto::open(*body, s.state.key, target);
    fuzzing::require(plain.has_value(), "the manifest opens with the pairing key and the target");
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // it fails the check below instead of throwing.
    const auto json = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
    fuzzing::require(json.is_object() && json.contains("chats") && json["chats"].size() == s.files.size(),
                     "the manifest lists exactly the served files");
    return;
  }
  // Content-Disposition is what separates a browser transfer from a file chunk here; both stream
  // from a source, but they are opened with different keys.
  if (response.headers.contains("Content-Disposition")) {
    const auto plain = crypto::open(*body, s.tickets.at(std::string(fuzzing::kLiveTicket)).key, target);
    fuzzing::require(plain.has_value(), "a transfer opens with its ticket's key");
    fuzzing::require(std::string(plain->begin(), plain->end()) == s.files.at("one.txt"),
                     "a transfer gives its ticket's whole file");
    return;
  }
  const auto plain = crypto::open(*body, s.state.key, target);
  fuzzing::require(plain.has_value(), "a file chunk opens with the pairing key and the target");
  checkFileBody(s, response, *plain);
}

}  // namespace

// Builds the served folder before the first input, so a setup failure is not blamed on an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  served();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Served& s = served();
  const std::string head = utf8::repair(fuzzing::asText(data, size));

  int lookups = 0;
  const TicketLookup lookup = [&](const std::string& ticket) -> std::optional<TransferTicket> {
    ++lookups;
    const auto found = s.tickets.find(ticket);
    if (found == s.tickets.end()) return std::nullopt;
    return found->second;
  };
  // Goes through the real store and exporter, reading from the support folder, so the filtering of
  // the bad state.json entries is tested along with the routing.
  const ServableItems items = [](const std::filesystem::path& folder, const std::set<std::string>& guids) {
    return Exporter::manifest(ExportStore(fuzzing::supportFolder()), folder, guids);
  };
  const Response response = route(head, s.state, items, lookup, kNow);
  fuzzing::require(lookups <= 1, "the ticket is looked up at most once");

  // Every file here is readable and every key whole, so no answer may be a server error (500).
  static const std::map<int, std::string> kReasons = {
      {200, "OK"},        {401, "Unauthorized"},     {404, "Not Found"},
      {405, "Method Not Allowed"}, {410, "Transfer Expired"}, {416, "Range Not Satisfiable"}};
  const auto reason = kReasons.find(response.status);
  fuzzing::require(reason != kReasons.end(), "the status is one the routes answer on readable files");
  fuzzing::require(response.reason == reason->second, "the reason goes with the status");

  const std::string text = responseHead(response);
  // The first blank line must also be the last four bytes. In a 100-byte head it has to be found
  // at 96; a header value that carried its own blank line would be found earlier and fail.
  fuzzing::require(text.ends_with("\r\n\r\n") && text.find("\r\n\r\n") == text.size() - 4,
                   "the response head ends once, with an empty line");

  // The browser link's two pages are the only answers with a body of their own and no seal.
  if (!header(response, "Content-Security-Policy").empty()) {
    // Pages are checked and returned before the general cases below, which they would fail: the
    // 410 page has headers and a body, and the 200 page is neither a manifest nor streamed from a
    // source.
    const bool live = response.status == 200;
    fuzzing::require(live || response.status == 410, "only the browser page and its expiry page carry a page");
    const WebPage page = live ? receiverPage() : expiredPage();
    fuzzing::require(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()) ==
                             page.html &&
                         header(response, "Content-Security-Policy") == page.contentSecurityPolicy &&
                         header(response, "Referrer-Policy") == "no-referrer" && !response.source &&
                         !response.manifestServed,
                     "a browser page is the page as built, with its policy and no referrer");
    const auto request = parseRequestHead(head);
    fuzzing::require(request.has_value() && request->method == "GET" && request->target.find("/r/") != std::string::npos,
                     "only a GET of a browser link gets a page");
    return 0;
  }
  if (response.status != 200) {
    // Outside the expiry page, a refusal must carry nothing route-specific, so even a leftover
    // header from a half-built answer fails here.
    fuzzing::require(response.headers.empty() && response.body.empty() && !response.source && !response.manifestServed,
                     "an error answer has no body and no route headers");
    return 0;
  }
  // The head is parsed again because the response does not hold the target, which checkOk needs to
  // open the body. It is the same repaired text that route was given.
  const auto request = parseRequestHead(head);
  fuzzing::require(request.has_value() && request->method == "GET", "only a GET head is answered 200");
  checkOk(s, response, request->target);
  return 0;
}
