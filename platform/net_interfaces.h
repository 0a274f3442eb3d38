#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantori::net {

// One entry of the system's interface-address list.
struct InterfaceEntry {
  std::string name;
  unsigned int flags = 0;  // IFF_* bits of the interface
  int family = 0;          // AF_INET, AF_INET6, ...; 0 (AF_UNSPEC) when the entry has no address
  // Numeric host text of an IPv4 address (empty when the conversion failed); none for other families.
  std::optional<std::string> ipv4;

  bool operator==(const InterfaceEntry&) const = default;
};

// The interface-address list in the system's order; none when the system refuses to list it. Any thread.
std::optional<std::vector<InterfaceEntry>> interfaceEntries();

}  // namespace vantori::net
