// The pairing record on arbitrary bytes: the pure decoder and the loader reading a real support
// folder agree, and whatever decodes survives an encode and decode unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "storage/pairing_store.h"

using namespace vantori;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::supportFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzing::asText(data, size);
  const std::optional<Pairing> decoded = PairingStore::decode(bytes);

  fuzzing::writeFile(fuzzing::supportFolder() / "pairing.json", bytes);
  fuzzing::require(PairingStore(fuzzing::supportFolder()).load() == decoded, "load gives what the file decodes to");

  if (decoded) {
    const std::optional<std::string> encoded = PairingStore::encode(*decoded);
    fuzzing::require(encoded.has_value(), "a decoded record encodes");
    fuzzing::require(PairingStore::decode(*encoded) == decoded, "a record survives encode and decode");
  }
  return 0;
}
