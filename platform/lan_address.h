#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

// The computer's address on the local network, the one a phone on the same network reaches.
namespace vantori::net {

// The computer's LAN IPv4 address as numeric text, picked from the system's interface list by
// pickLocalIPv4; none when the list cannot be read or nothing qualifies. Any thread.
std::optional<std::string> localIPv4();

// The IPv4 text of the first up interface named "en…", "eth…" or "wl…" in list order, "en0" winning
// over all others; none when no entry qualifies. Pure.
std::optional<std::string> pickLocalIPv4(const std::vector<InterfaceEntry>& entries);

}  // namespace vantori::net
