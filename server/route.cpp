/*
 * Decides the response to a request: it parses the head, admits GET only and picks a route by
 * path. Browser pages and transfers rest on a ticket in the path, while manifest and file requests
 * need the bearer token. What a route may serve comes from the listed items, not from the folder
 * itself; a listed file is then opened here but read later, when the connection streams the body
 * source. Exceptions thrown inside a route become 500 responses.
 */
#include "server/route.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>

#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/url.h"
#include "server/receiver_page.h"
#include "server/request_head.h"

namespace vantori {
namespace {

constexpr std::string_view kFilesPrefix = "/v1/files/";
constexpr std::string_view kManifestPath = "/v1/manifest";

// The regular file `name` in `folder`, opened relative to the folder and never through a link; none
// otherwise.
FileDescriptor openForReading(const std::filesystem::path& folder, const std::string& name) {
  // The error code goes no further: callers see only an empty descriptor and choose the status
  // themselves, 404 for a file chunk and 500 for a transfer.
  std::error_code error;
  const std::optional<files::Folder> opened = files::Folder::open(folder, error);
  if (!opened) return FileDescriptor();
  struct stat info{};
  return files::openRegular(*opened, name, info, error);
}

Response plain(int status, std::string reason) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  return response;
}

// Expects a body that is already sealed; nothing is encrypted here.
Response sealedResponse(std::vector<std::uint8_t> body, std::map<std::string, std::string> headers) {
  Response response = plain(200, "OK");
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// A 200 whose body the connection reads from `file` and seals as it goes; nothing when no seal can
// be made with `key` (a key of the wrong length).
std::optional<Response> streamedResponse(FileDescriptor file, std::int64_t offset, std::int64_t length,
                                         const std::vector<std::uint8_t>& key, std::string_view target,
                                         std::map<std::string, std::string> headers) {
  // A trial run whose stream is thrown away; the connection begins its own when it sends. Testing
  // the key here lets the caller answer 500, where a failure at sending time closes the connection
  // without a response.
  if (!crypto::SealStream::begin(key, target)) return std::nullopt;
  Response response = plain(200, "OK");
  response.headers = std::move(headers);
  // The source owns its file, key and target, because it is read after route has returned.
  response.source = BodySource{std::make_shared<const FileDescriptor>(std::move(file)), offset, length, key,
                               std::string(target)};
  return response;
}

// An unset `items` counts as nothing to serve; calling an empty std::function would throw.
std::vector<ManifestItem> listed(const ServableItems& items, const ServedState& state) {
  return items ? items(state.folder, state.guids) : std::vector<ManifestItem>();
}

Response manifestRoute(const ServedState& state, const ServableItems& items, std::string_view target) {
  const std::optional<std::string> text = manifestBody(listed(items, state));
  if (!text) return plain(500, "Server Error");
  // Laid out for sealing in place: kNonceSize bytes are left free at the front and the text
  // follows. The reserve covers the whole sealed size, so the text is not moved by a reallocation
  // while the buffer is filled.
  std::vector<std::uint8_t> body;
  body.reserve(text->size() + crypto::kSealOverhead);
  body.resize(crypto::kNonceSize);
  body.insert(body.end(), text->begin(), text->end());
  if (!crypto::sealReserved(body, state.key, target)) return plain(500, "Server Error");
  Response response = sealedResponse(std::move(body), {{"Content-Type", "application/octet-stream"}});
  // Set only once sealing has succeeded, so a 500 is not reported as a sync.
  response.manifestServed = true;
  return response;
}

Response fileRoute(const ServedState& state, const ServableItems& items, std::string_view target,
                   std::string_view path, const std::optional<url::Url>& components) {
  const std::string name = url::percentDecode(path.substr(kFilesPrefix.size())).value_or(std::string());
  // The decoded name must equal the file of a listed item before anything is opened, so a name
  // such as "../x" gets a 404 unless the manifest lists it.
  const std::optional<ManifestItem> item = servedItem(items, state, name, false);
  if (!item) return plain(404, "Not Found");

  std::string offsetText = "0";
  if (components) {
    // The first "offset" decides: "offset=5&offset=9" gives 5, and a first "offset" without a
    // value leaves "0" in place.
    for (const url::QueryItem& query : components->queryItems) {
      if (query.name != "offset") continue;
      if (query.value) offsetText = *query.value;
      break;
    }
  }
  const std::int64_t offset = offsetValue(offsetText);
  // This range keeps the length below from going negative. With a size of 5,000,000, offset 0
  // gives a full kMaxChunk of 4,194,304 bytes, offset 4,194,304 gives the remaining 805,696, and
  // offset 5,000,000 is still accepted and gives a sealed chunk without plaintext.
  if (offset < 0 || offset > item->size) return plain(416, "Range Not Satisfiable");

  FileDescriptor file = openForReading(state.folder, name);
  if (!file) return plain(404, "Not Found");
  // Never past the size the manifest gives, though the file may be longer on disk by now.
  const std::int64_t length = std::min(kMaxChunk, item->size - offset);
  std::optional<Response> response = streamedResponse(std::move(file), offset, length, state.key, target,
                                                      {
                                                          {"Content-Type", "application/octet-stream"},
                                                          {"X-File-Size", std::to_string(item->size)},
                                                          {"X-Offset", std::to_string(offset)},
                                                          {"X-Epoch", item->epoch},
                                                      });
  if (!response) return plain(500, "Server Error");
  return std::move(*response);
}

// The ticket takes the place of the bearer token: it names the file and brings the key for the
// seal, so state.key is not used here.
Response transferRoute(const ServedState& state, const ServableItems& items, std::string_view target,
                       std::string_view path, const TicketLookup& findTicket,
                       std::chrono::system_clock::time_point now) {
  const std::string ticketText(path.substr(kTransferPathPrefix.size()));
  if (ticketText.empty() || ticketText.find('/') != std::string::npos) return plain(404, "Not Found");
  const std::optional<TransferTicket> ticket = findTicket ? findTicket(ticketText) : std::nullopt;
  // Unknown and expired tickets get the same answer, and a ticket whose expiry equals `now` has
  // already expired.
  if (!ticket || ticket->expiresAt <= now) return plain(410, "Transfer Expired");

  // The item is looked up afresh at each request, so a ticket gives 404 once its file is no longer
  // listed or has grown past kMaxTransferSize.
  const std::optional<ManifestItem> item = servedItem(items, state, ticket->fileName, true);
  if (!item) return plain(404, "Not Found");

  // Exactly the manifest's size: bytes the exporter is still appending are not part of the chat yet.
  FileDescriptor file = openForReading(state.folder, item->file);
  if (!file) return plain(500, "Transfer Failed");
  std::optional<Response> response =
      streamedResponse(std::move(file), 0, item->size, ticket->key, target,
                       {
                           {"Content-Type", "application/octet-stream"},
                           {"Content-Disposition", "attachment; filename=\"Vantori-History.txt\""},
                       });
  if (!response) return plain(500, "Transfer Failed");
  return std::move(*response);
}

// A page with its policy: the receiver's own code and nothing else may run, no address leaks to
// another site, and nothing is cached.
Response pageResponse(int status, std::string reason, const WebPage& page) {
  Response response = plain(status, std::move(reason));
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", std::string(page.contentSecurityPolicy)},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  response.body.assign(page.html.begin(), page.html.end());
  return response;
}

// The page that opens a ticket's transfer in a browser. It only looks the ticket up: the page's
// own request for the sealed body is the transfer.
Response browserRoute(std::string_view path, const TicketLookup& findTicket, std::chrono::system_clock::time_point now) {
  const std::string ticketText(path.substr(kBrowserPathPrefix.size()));
  if (ticketText.empty() || ticketText.find('/') != std::string::npos) return plain(404, "Not Found");
  const std::optional<TransferTicket> ticket = findTicket ? findTicket(ticketText) : std::nullopt;
  // The same test as in transferRoute, but the 410 carries a page to show. The ticket's file is
  // not checked here, so the page can load and its transfer still fail.
  if (!ticket || ticket->expiresAt <= now) return pageResponse(410, "Transfer Expired", expiredPage());
  return pageResponse(200, "OK", receiverPage());
}

}  // namespace

std::optional<ManifestItem> servedItem(const ServableItems& items, const ServedState& state, std::string_view file,
                                       bool forTransfer) {
  // The list is asked for once and lives until the loop ends, so the match can be moved out of it.
  // An item too large for a transfer does not stop the search.
  for (ManifestItem& item : listed(items, state)) {
    if (item.file == file && (!forTransfer || item.size <= kMaxTransferSize)) return std::move(item);
  }
  return std::nullopt;
}

// "+12" gives 12, while "12a" and "-" give 0. "-5" stays -5, which fileRoute answers with 416.
std::int64_t offsetValue(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // from_chars takes a minus sign itself, so without this check "+-5" would pass as -5.
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parsed with its sign so that the most negative value still fits.
  const std::string withSign = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  // 9223372036854775808 is one too large for 64 bits and gives 0, so such a request is served from
  // the start of the file instead of getting a 416.
  if (error != std::errc() || end != withSign.data() + withSign.size()) return 0;
  return value;
}

Response route(std::string_view head, const ServedState& state, const ServableItems& items,
               const TicketLookup& findTicket, std::chrono::system_clock::time_point now) {
  const std::optional<RequestHead> request = parseRequestHead(head);
  // A request line that cannot be parsed gets the same 405 as a method other than GET.
  if (!request || request->method != "GET") return plain(405, "Method Not Allowed");

  // Routes are matched on the parsed path, but sealing takes this raw target, query included;
  // passing the path instead would change the associated data.
  const std::string& target = request->target;
  // The target lacks a scheme and host, so placeholders complete it for the parser. If parsing
  // fails, the raw target serves as the path and fileRoute sees no query, which means offset 0.
  const std::optional<url::Url> components = url::parse("http://x" + target);
  const std::string path = components ? components->path : target;

  // This prefix and the next are tested ahead of the token check because their requests are
  // admitted by ticket; below it they would need the bearer token too.
  if (path.starts_with(kBrowserPathPrefix)) {
    try {
      return browserRoute(path, findTicket, now);
    } catch (const std::exception&) {
      return plain(500, "Server Error");
    }
  }
  if (path.starts_with(kTransferPathPrefix)) {
    try {
      return transferRoute(state, items, target, path, findTicket, now);
    } catch (const std::exception&) {
      // Memory can run out; that is the transfer failing, not the server.
      return plain(500, "Transfer Failed");
    }
  }

  // Header names were lower-cased by parseRequestHead, so this one spelling finds them all. The
  // value must match in full, including the case of "Bearer".
  const auto authorization = request->headers.find("authorization");
  if (authorization == request->headers.end() ||
      !crypto::constantTimeEqual(authorization->second, "Bearer " + state.token)) {
    return plain(401, "Unauthorized");
  }

  // Reached only with the right token: without it, even an unknown path gets 401, not 404.
  try {
    if (path == kManifestPath) return manifestRoute(state, items, target);
    if (path.starts_with(kFilesPrefix)) return fileRoute(state, items, target, path, components);
  } catch (const std::exception&) {
    return plain(500, "Server Error");
  }
  return plain(404, "Not Found");
}

}  // namespace vantori
