/*
 * Gives a response its wire form: the head text, the announced length and, on request, the whole
 * body. When a source is set, length and bytes come from it and `body` is ignored.
 */
#include "server/response.h"

#include <unistd.h>

#include "platform/crypto.h"
#include "platform/syscall.h"

namespace vantori {

std::uint64_t Response::contentLength() const {
  // Sealing adds a fixed overhead, so the length is known before the file is read.
  if (source) return static_cast<std::uint64_t>(source->length) + crypto::kSealOverhead;
  return body.size();
}

std::string responseHead(const Response& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  head += "Content-Length: " + std::to_string(response.contentLength()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Cache-Control: no-store\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

std::optional<std::vector<std::uint8_t>> drainedBody(const Response& response) {
  if (!response.source) return response.body;
  const BodySource& source = *response.source;
  // A negative length must stop here: the cast below would turn it into a huge size.
  if (!source.file || !*source.file || source.length < 0 || source.offset < 0) return std::nullopt;
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(source.length));
  // pread may return fewer bytes than asked, so each pass continues at `done`.
  for (std::size_t done = 0; done < plain.size();) {
    const ssize_t got = sys::retryOnInterrupt([&] {
      return ::pread(source.file->get(), plain.data() + done, plain.size() - done,
                     static_cast<off_t>(source.offset + static_cast<std::int64_t>(done)));
    });
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return crypto::seal(plain, source.key, source.aad);
}

}  // namespace vantori
