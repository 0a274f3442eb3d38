// decodeAttributedBody on arbitrary blobs: never reads outside them, and any text it returns is
// valid UTF-8 taken from the blob itself.

#include <cstddef>
#include <cstdint>
#include <span>

#include "db/attributed_body.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"

using namespace vantori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = decodeAttributedBody(std::span<const std::uint8_t>(data, size));
  if (!text) return 0;
  fuzzing::require(utf8::isValid(*text), "decoded text is valid UTF-8");
  const std::string_view blob = fuzzing::asText(data, size);
  const std::size_t marker = blob.find("NSString");
  fuzzing::require(marker != std::string_view::npos, "a decoded blob holds the marker");
  fuzzing::require(blob.find(*text, marker + 8) != std::string_view::npos, "decoded text comes after the marker");
  return 0;
}
