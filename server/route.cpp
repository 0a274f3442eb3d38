#include "server/route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>

#include "export/exporter.h"
#include "export/manifest_item.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/url.h"
#include "server/request_head.h"

namespace vantori {
namespace {

constexpr std::string_view kTransferPrefix = "/v1/transfer/";
constexpr std::string_view kFilesPrefix = "/v1/files/";
constexpr std::string_view kManifestPath = "/v1/manifest";
constexpr std::size_t kSealOverhead = crypto::kNonceSize + crypto::kTagSize;

FileDescriptor openForReading(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// Appends up to `limit` bytes from the file's current position to `buffer`; false on a read error.
// Reads into the reserved room first (keeping the seal's tag free: the nonce's room is already at
// the front), so that a file of the expected size never makes the buffer grow; only a file that
// grew meanwhile costs a reallocation.
bool readUpTo(int fd, std::vector<std::uint8_t>& buffer, std::size_t limit) {
  std::size_t total = 0;
  std::uint8_t probe[64 * 1024];
  while (total < limit) {
    const std::size_t room = buffer.capacity() - buffer.size();
    ssize_t got;
    if (room > crypto::kTagSize) {
      const std::size_t start = buffer.size();
      const std::size_t want = std::min(limit - total, room - crypto::kTagSize);
      buffer.resize(start + want);
      got = ::read(fd, buffer.data() + start, want);
      buffer.resize(start + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    } else {
      got = ::read(fd, probe, std::min(limit - total, sizeof probe));
      if (got > 0) buffer.insert(buffer.end(), probe, probe + got);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    total += static_cast<std::size_t>(got);
  }
  return true;
}

Response plain(int status, std::string reason) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  return response;
}

Response sealedResponse(std::vector<std::uint8_t> body, std::map<std::string, std::string> headers) {
  Response response = plain(200, "OK");
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

const ManifestItem* findItem(const std::vector<ManifestItem>& items, std::string_view file) {
  for (const ManifestItem& item : items) {
    if (item.file == file) return &item;
  }
  return nullptr;
}

Response manifestRoute(const ServedState& state, std::string_view target) {
  const std::optional<std::string> text = manifestBody(Exporter::manifest(state.folder, state.guids));
  if (!text) return plain(500, "Server Error");
  std::vector<std::uint8_t> body;
  body.reserve(text->size() + kSealOverhead);
  body.resize(crypto::kNonceSize);
  body.insert(body.end(), text->begin(), text->end());
  if (!crypto::sealReserved(body, state.key, target)) return plain(500, "Server Error");
  Response response = sealedResponse(std::move(body), {{"Content-Type", "application/octet-stream"}});
  response.manifestServed = true;
  return response;
}

Response fileRoute(const ServedState& state, std::string_view target, std::string_view path,
                   const std::optional<url::Url>& components) {
  const std::string name = url::percentDecode(path.substr(kFilesPrefix.size())).value_or(std::string());
  const std::vector<ManifestItem> items = Exporter::manifest(state.folder, state.guids);
  const ManifestItem* item = findItem(items, name);
  if (item == nullptr) return plain(404, "Not Found");

  std::string offsetText = "0";
  if (components) {
    for (const url::QueryItem& query : components->queryItems) {
      if (query.name != "offset") continue;
      if (query.value) offsetText = *query.value;
      break;
    }
  }
  const std::int64_t offset = offsetValue(offsetText);
  if (offset < 0 || offset > item->size) return plain(416, "Range Not Satisfiable");

  const FileDescriptor file = openForReading(state.folder / name);
  if (!file) return plain(404, "Not Found");
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return plain(500, "Server Error");
  // The chunk is read straight behind the nonce's room and sealed where it lies.
  std::vector<std::uint8_t> body;
  body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(kMaxChunk, item->size - offset)) + kSealOverhead);
  body.resize(crypto::kNonceSize);
  // Never past the manifest's size: bytes a run appended but has not yet committed are not served.
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kMaxChunk, item->size - offset));
  if (!readUpTo(file.get(), body, want)) return plain(500, "Server Error");
  if (!crypto::sealReserved(body, state.key, target)) return plain(500, "Server Error");
  return sealedResponse(std::move(body), {
                                             {"Content-Type", "application/octet-stream"},
                                             {"X-File-Size", std::to_string(item->size)},
                                             {"X-Offset", std::to_string(offset)},
                                             {"X-Epoch", item->epoch},
                                         });
}

// The nonce's room followed by the file's first `size` bytes, with capacity for the tag; nothing
// when the file cannot be read or is shorter.
std::optional<std::vector<std::uint8_t>> readTransferFile(const std::filesystem::path& path, std::int64_t size) {
  const FileDescriptor file = openForReading(path);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size) + kSealOverhead);
  bytes.resize(crypto::kNonceSize);
  // Exactly the committed size the manifest gave, never a tail a run is still appending.
  if (!readUpTo(file.get(), bytes, static_cast<std::size_t>(size))) return std::nullopt;
  if (bytes.size() - crypto::kNonceSize != static_cast<std::size_t>(size)) return std::nullopt;
  return bytes;
}

Response transferRoute(const ServedState& state, std::string_view target, std::string_view path,
                       const TicketLookup& findTicket, std::chrono::system_clock::time_point now) {
  const std::string ticketText(path.substr(kTransferPrefix.size()));
  if (ticketText.empty() || ticketText.find('/') != std::string::npos) return plain(404, "Not Found");
  const std::optional<TransferTicket> ticket = findTicket ? findTicket(ticketText) : std::nullopt;
  if (!ticket || ticket->expiresAt <= now) return plain(410, "Transfer Expired");

  const std::vector<ManifestItem> items = Exporter::manifest(state.folder, state.guids);
  const ManifestItem* item = nullptr;
  for (const ManifestItem& candidate : items) {
    if (candidate.file == ticket->fileName && candidate.size <= kMaxTransferSize) {
      item = &candidate;
      break;
    }
  }
  if (item == nullptr) return plain(404, "Not Found");

  std::optional<std::vector<std::uint8_t>> body = readTransferFile(state.folder / item->file, item->size);
  if (!body) return plain(500, "Transfer Failed");
  if (!crypto::sealReserved(*body, ticket->key, target)) return plain(500, "Transfer Failed");
  return sealedResponse(std::move(*body), {
                                              {"Content-Type", "application/octet-stream"},
                                              {"Content-Disposition", "attachment; filename=\"Vantori-History.txt\""},
                                          });
}

}  // namespace

std::int64_t offsetValue(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parsed with its sign so that the most negative value still fits.
  const std::string withSign = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  if (error != std::errc() || end != withSign.data() + withSign.size()) return 0;
  return value;
}

Response route(std::string_view head, const ServedState& state, const TicketLookup& findTicket,
               std::chrono::system_clock::time_point now) {
  const std::optional<RequestHead> request = parseRequestHead(head);
  if (!request || request->method != "GET") return plain(405, "Method Not Allowed");

  const std::string& target = request->target;
  const std::optional<url::Url> components = url::parse("http://x" + target);
  const std::string path = components ? components->path : target;

  if (path.starts_with(kTransferPrefix)) {
    try {
      return transferRoute(state, target, path, findTicket, now);
    } catch (const std::exception&) {
      // Memory for a whole file can run out; that is the transfer failing, not the server.
      return plain(500, "Transfer Failed");
    }
  }

  const auto authorization = request->headers.find("authorization");
  if (authorization == request->headers.end() ||
      !crypto::constantTimeEqual(authorization->second, "Bearer " + state.token)) {
    return plain(401, "Unauthorized");
  }

  try {
    if (path == kManifestPath) return manifestRoute(state, target);
    if (path.starts_with(kFilesPrefix)) return fileRoute(state, target, path, components);
  } catch (const std::exception&) {
    return plain(500, "Server Error");
  }
  return plain(404, "Not Found");
}

}  // namespace vantori
