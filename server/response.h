#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace vantori {

// A body that the connection reads from an open export file and seals as it sends it: nonce,
// ciphertext of exactly `length` bytes from `offset`, tag. A file that ends sooner closes the
// connection short of the tag, never padded.
struct BodySource {
  std::shared_ptr<const FileDescriptor> file;
  std::int64_t offset = 0;
  // Plaintext bytes to send.
  std::int64_t length = 0;
  std::vector<std::uint8_t> key;
  // The associated data: the request target exactly as received.
  std::string aad;

  bool operator==(const BodySource&) const = default;
};

// One HTTP response as the router decides it; the connection writes it and closes.
struct Response {
  int status = 0;
  std::string reason;
  // The route's own header lines, besides the fixed Content-Length, Connection and Cache-Control.
  std::map<std::string, std::string> headers;
  // The body when it is held in memory (manifests); empty when `source` gives it.
  std::vector<std::uint8_t> body;
  // True when a manifest was sealed for this response (the server then reports a phone sync).
  bool manifestServed = false;
  // The body when it is streamed from a file (file chunks, transfers).
  std::optional<BodySource> source;

  // The bytes the body will have on the wire.
  std::uint64_t contentLength() const;

  bool operator==(const Response&) const = default;
};

// The status line, the three fixed header lines, the route's headers and the empty line. Pure.
std::string responseHead(const Response& response);

// The whole body as the connection would send it: `body`, or `source` read and sealed in one go;
// nothing when the file is shorter than announced, cannot be read or sealing fails. For tests and
// other callers that want the bytes; the server streams instead.
std::optional<std::vector<std::uint8_t>> drainedBody(const Response& response);

}  // namespace vantori
