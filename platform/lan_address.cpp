/*
 * Narrows the system's interface list to one IPv4 address: localIPv4 fetches the list and hands it
 * to pickLocalIPv4, which makes no system call itself.
 */
#include "platform/lan_address.h"

#include <net/if.h>
#include <sys/socket.h>

#include <string_view>

namespace vantori::net {
namespace {

bool isLanName(std::string_view name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

}  // namespace

std::optional<std::string> pickLocalIPv4(const std::vector<InterfaceEntry>& entries) {
  std::optional<std::string> fallback;
  for (const auto& entry : entries) {
    if (entry.family != AF_INET || !entry.ipv4) continue;
    if (!isLanName(entry.name) || (entry.flags & IFF_UP) == 0) continue;
    if (entry.name == "en0") return entry.ipv4;
    // The first match is only held while the scan goes on: with eth0 listed before en0, en0's
    // address still wins.
    if (!fallback) fallback = entry.ipv4;
  }
  return fallback;
}

std::optional<std::string> localIPv4() {
  auto entries = interfaceEntries();
  if (!entries) return std::nullopt;
  return pickLocalIPv4(*entries);
}

}  // namespace vantori::net
