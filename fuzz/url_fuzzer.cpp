// URL parsing, percent-decoding and the file route's offset conversion on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "server/route.h"

using namespace vantori;

namespace {

// The offset by its definition: optional sign, then at least one digit, within 64 bits; else 0.
std::int64_t referenceOffset(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // Only one sign is taken: "+-5" leaves "-5", whose "-" is not a digit, so the result is 0.
    text.remove_prefix(1);
  }
  // A lone sign or an empty text has no digit.
  if (text.empty()) return 0;
  // One more than INT64_MAX, so the magnitude of INT64_MIN still fits while the digits are
  // gathered unsigned.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes the limit: at 922337203685477580 a next
    // digit of 8 gives exactly 2^63 and is let through, while a 9 returns 0.
    if (value > (kMagnitudeLimit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // 2^63 does not fit a signed 64-bit number, so it can't be cast and negated; it maps to
  // INT64_MIN directly. Without a minus sign the same magnitude is out of range and gives 0.
  if (negative) return value == kMagnitudeLimit ? INT64_MIN : -static_cast<std::int64_t>(value);
  return value == kMagnitudeLimit ? 0 : static_cast<std::int64_t>(value);
}

// Encodes every byte, even letters, so "A" becomes "%41" and the decoder has to rebuild each byte
// from its digits.
std::string percentEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte over 127 would be negative and index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void checkParsed(std::string_view text) {
  const std::optional<url::Url> parsed = url::parse(text);
  if (!parsed) return;
  fuzzing::require(!parsed->scheme.empty(), "an absolute URL has a scheme");
  for (const url::QueryItem& item : parsed->queryItems) {
    fuzzing::require(utf8::isValid(item.name), "query item name is valid UTF-8");
    fuzzing::require(!item.value || utf8::isValid(*item.value), "query item value is valid UTF-8");
  }
  fuzzing::require(parsed->queryItems.empty() || parsed->query.has_value(), "query items come from a query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);

  checkParsed(text);
  // The server parses a repaired head's target behind a fixed scheme and host.
  const std::string repaired = utf8::repair(text);
  checkParsed("http://x" + repaired);

  const std::optional<std::string> decoded = url::percentDecode(text);
  if (decoded) {
    fuzzing::require(utf8::isValid(*decoded), "percent-decoded text is valid UTF-8");
    // This covers a literal % in the decoded text too, since it is encoded as %25.
    fuzzing::require(url::percentDecode(percentEncodeAll(*decoded)) == decoded, "percent-decoding round-trips");
  }
  if (text.find('%') == std::string_view::npos) {
    fuzzing::require(decoded.has_value() == utf8::isValid(text), "text without % decodes when valid");
    fuzzing::require(!decoded || *decoded == text, "text without % decodes to itself");
  }

  fuzzing::require(offsetValue(text) == referenceOffset(text), "offset matches its definition");
  return 0;
}
