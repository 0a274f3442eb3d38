// The transfer client's response parsers on arbitrary bytes: a reply parses exactly when its head
// does and its body has the announced length; what parses has a three-digit status, lower-case
// header names and trimmed values, and comes back the same when written out again and re-parsed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "client/transfer_client.h"
#include "fuzz/fuzz_support.h"

using namespace vantori;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void checkHead(const HttpReply& reply) {
  fuzzing::require(reply.status >= 0 && reply.status <= 999, "the status is three digits");
  fuzzing::require(reply.body.empty(), "a head has no body");
  fuzzing::require(reply.reason.find("\r\n") == std::string::npos, "the reason is one line");
  for (const auto& [name, value] : reply.headers) {
    for (const char c : name) fuzzing::require(c < 'A' || c > 'Z', "header names are lower-cased");
    fuzzing::require(name.find(':') == std::string::npos && name.find("\r\n") == std::string::npos,
                     "a header name holds no colon and no line end");
    fuzzing::require(value.find("\r\n") == std::string::npos, "a header value is one line");
    fuzzing::require(value.empty() || (!isBlank(value.front()) && !isBlank(value.back())), "header values are trimmed");
  }
}

// The head written out again: version 1.1, the status as three digits, the reason, the headers.
std::string written(const HttpReply& reply) {
  char status[16];
  std::snprintf(status, sizeof status, "%03d", reply.status);
  std::string head = std::string("HTTP/1.1 ") + status;
  if (!reply.reason.empty()) head += " " + reply.reason;
  for (const auto& [name, value] : reply.headers) head += "\r\n" + name + ": " + value;
  return head;
}

// The announced length by its definition: absent, or decimal digits only, within 64 bits.
std::optional<std::optional<std::uint64_t>> announced(const HttpReply& head) {
  const auto found = head.headers.find("content-length");
  if (found == head.headers.end()) return std::optional<std::uint64_t>();
  const std::string& text = found->second;
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::optional<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzing::asText(data, size);

  const std::optional<HttpReply> head = parseHttpHead(bytes);
  if (head) {
    checkHead(*head);
    fuzzing::require(bytes.starts_with("HTTP/1.") && bytes.size() >= 12, "a head starts with its status line");
    fuzzing::require(bytes[7] >= '0' && bytes[7] <= '9', "the version is HTTP/1 and one digit");
    for (std::size_t i = 9; i < 12; ++i) fuzzing::require(bytes[i] >= '0' && bytes[i] <= '9', "the code is three digits");
    fuzzing::require(parseHttpHead(written(*head)) == head, "a head written out again parses the same");
  }

  // A whole reply is its head before the first empty line and the body after it.
  const std::optional<HttpReply> reply = parseHttpReply(bytes);
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    fuzzing::require(!reply, "a reply without the end of its head does not parse");
    return 0;
  }
  const std::optional<HttpReply> replyHead = parseHttpHead(bytes.substr(0, end));
  const std::string_view body = bytes.substr(end + 4);
  const auto length = replyHead ? announced(*replyHead) : std::nullopt;
  const bool fits = length.has_value() && (!*length || **length == body.size());
  fuzzing::require(reply.has_value() == (replyHead.has_value() && fits),
                   "a reply parses when its head does and its body has the announced length");
  if (!reply) return 0;
  HttpReply withoutBody = *reply;
  withoutBody.body.clear();
  fuzzing::require(withoutBody == *replyHead, "a reply's head is its head alone parsed");
  fuzzing::require(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()) == body,
                   "the body is every byte after the head");
  return 0;
}
