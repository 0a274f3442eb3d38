/*
 * Checks the live interface list of the machine, which must include an lo interface that is up and
 * has an IPv4 address.
 */
#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

namespace vantori {
namespace {

TEST(NetInterfaces, listsLoopbackUpWithItsNumericIPv4Address) {
  const auto entries = net::interfaceEntries();
  ASSERT_TRUE(entries.has_value());
  // The name alone is not enough, since lo can be listed once per address family.
  const auto loopback = std::find_if(entries->begin(), entries->end(), [](const net::InterfaceEntry& e) {
    return e.name == "lo" && e.family == AF_INET;
  });
  ASSERT_NE(loopback, entries->end());
  EXPECT_EQ(loopback->ipv4, "127.0.0.1");
  EXPECT_NE(loopback->flags & IFF_UP, 0u);
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0u);
}

TEST(NetInterfaces, givesAddressTextOnlyForIPv4Entries) {
  const auto entries = net::interfaceEntries();
  ASSERT_TRUE(entries.has_value());
  for (const auto& entry : *entries) {
    SCOPED_TRACE(entry.name);
    // Comparing the two booleans tests both directions: IPv4 entries must have text, and others
    // must have none.
    EXPECT_EQ(entry.ipv4.has_value(), entry.family == AF_INET);
  }
}

}  // namespace
}  // namespace vantori
