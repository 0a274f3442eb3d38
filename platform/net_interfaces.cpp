/*
 * Copies the linked list from getifaddrs into a vector of plain entries. An interface appears once
 * per address, so a name can repeat, and entries without an IPv4 address are kept too.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace vantori::net {
namespace {

// Frees the whole list at once; the names and addresses of its items lie inside it, so they must
// be copied out first.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsFree>;

std::string numericHost(const sockaddr* address) {
  char host[NI_MAXHOST] = {};  // 1025 bytes, the largest host text getnameinfo writes
  // The length given is that of sockaddr_in, so only AF_INET addresses may be passed.
  // NI_NUMERICHOST avoids a name lookup.
  if (getnameinfo(address, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> interfaceEntries() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  IfaddrsList list(raw);

  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* item = list.get(); item != nullptr; item = item->ifa_next) {
    InterfaceEntry entry;
    entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
    entry.flags = item->ifa_flags;
    if (item->ifa_addr != nullptr) {
      entry.family = item->ifa_addr->sa_family;
      if (entry.family == AF_INET) entry.ipv4 = numericHost(item->ifa_addr);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vantori::net
