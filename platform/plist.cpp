/*
 * Reads one boolean from a property list with libplist: parse, check the root, look up the key,
 * check the value's type. The parsed tree is freed on return.
 */
#include "platform/plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace vantori::plist {
namespace {

struct PlistDeleter {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

}  // namespace

std::optional<bool> topLevelBoolean(std::string_view bytes, const std::string& key) {
  // The parser takes a 32-bit length; without this limit the cast would cut 2^32 + 10 bytes to 10.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  const Node root(parsed);
  // A failed parse leaves the pointer null, which is caught here.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  // The item belongs to the dictionary and is freed with it.
  plist_t item = plist_dict_get_item(root.get(), key.c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

}  // namespace vantori::plist
