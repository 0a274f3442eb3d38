// The property-list reader on arbitrary Manifest.plist bytes (binary or XML): never crashes, and
// the same bytes always give the same answer.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/plist.h"

using namespace vantori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzzing::asText(data, size);
  const auto first = plist::topLevelBoolean(bytes, "IsEncrypted");
  fuzzing::require(first == plist::topLevelBoolean(bytes, "IsEncrypted"), "the answer is stable");
  return 0;
}
