// The transfer link parser on arbitrary text, and the link maker on arbitrary parts: whatever
// parses has a host, a port of 1 to 65535, a URL-safe ticket and a key of 16, 24 or 32 bytes, and
// the link made of those parts parses back to them; a link made of any valid parts parses back to
// exactly those parts.
//
// Input: the whole of it is a link; read as parts (host, port, ticket, key) it is a link to make.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/transfer_link.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"

using namespace vantori;

namespace {

bool isUrlSafe(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void checkParsed(const TransferLink& link) {
  fuzzing::require(!link.host.empty() && utf8::isValid(link.host), "a link has a host of valid UTF-8");
  fuzzing::require(link.port != 0, "a link has a port of 1 to 65535");
  fuzzing::require(isUrlSafe(link.ticket), "a link's ticket is URL-safe base64 text");
  fuzzing::require(link.key.size() == 16 || link.key.size() == 24 || link.key.size() == 32,
                   "a link's key has 16, 24 or 32 bytes");
  const std::string again = transferLink(link.host, link.port, link.ticket, link.key);
  fuzzing::require(again.starts_with("vantori://mac-import?host="), "a made link has its fixed start");
  fuzzing::require(parseTransferLink(again) == link, "a link made of parsed parts parses back to them");
  fuzzing::require(transferTarget(link.ticket) == std::string(kTransferPathPrefix) + link.ticket,
                   "the target is the prefix and the ticket");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  if (const std::optional<TransferLink> parsed = parseTransferLink(text)) checkParsed(*parsed);

  FuzzedDataProvider input(data, size);
  TransferLink parts;
  parts.port = input.ConsumeIntegral<std::uint16_t>();
  parts.key = input.ConsumeBytes<std::uint8_t>(input.PickValueInArray({16, 24, 32}));
  parts.ticket = input.ConsumeRandomLengthString(64);
  parts.host = input.ConsumeRemainingBytesAsString();
  const std::optional<TransferLink> made = parseTransferLink(transferLink(parts.host, parts.port, parts.ticket, parts.key));
  const bool valid = !parts.host.empty() && parts.port != 0 && isUrlSafe(parts.ticket) &&
                     (parts.key.size() == 16 || parts.key.size() == 24 || parts.key.size() == 32);
  fuzzing::require(made.has_value() == valid, "a link parses exactly when its parts are valid");
  if (made) {
    TransferLink expected = parts;
    // Hosts come from the local address; a host that is not UTF-8 comes back repaired.
    expected.host = utf8::repair(parts.host);
    fuzzing::require(*made == expected, "a made link parses back to its parts");
  }
  return 0;
}
