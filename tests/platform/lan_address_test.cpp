/*
 * Checks the rule that picks one LAN IPv4 address from a list of network interfaces. Small
 * builders make entries of three kinds (IPv4, IPv6 and no address), and a table feeds such lists
 * to the picker, so the rule is tested without depending on the machine. A last test then runs the
 * same picker over the real system list and compares it with the function that does both steps
 * itself.
 */
#include "platform/lan_address.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace vantori {
namespace {

using net::InterfaceEntry;

// The default flags describe an interface that is up and running; a case passes its own flags to
// test how they count. The braces fill the entry in the order name, flags, family, address text.
InterfaceEntry v4(std::string name, std::string address, unsigned int flags = IFF_UP | IFF_RUNNING) {
  return {std::move(name), flags, AF_INET, std::move(address)};
}

InterfaceEntry v6(std::string name, unsigned int flags = IFF_UP | IFF_RUNNING) {
  return {std::move(name), flags, AF_INET6, std::nullopt};
}

// Family 0 is AF_UNSPEC, for an interface that is listed without any address.
InterfaceEntry noAddress(std::string name, unsigned int flags = IFF_UP | IFF_RUNNING) {
  return {std::move(name), flags, 0, std::nullopt};
}

TEST(LocalIPv4, picksTheAddressByTheLanInterfaceRule) {
  struct Case {
    const char* label;
    std::vector<InterfaceEntry> entries;
    std::optional<std::string> expected;
  };
  // An up en0 with an IPv4 address wins wherever it stands; otherwise the first qualifying entry
  // in list order does, so en5 listed before en1 gives 10.0.0.5. Prefixes must match in full: e0
  // and et0 are refused although they resemble en0 and eth0. IFF_UP is the flag that counts, so
  // IFF_RUNNING or IFF_BROADCAST alone leaves an entry out.
  const Case cases[] = {
      {"en0 wins when listed after en1", {v4("en1", "10.0.0.2"), v4("en0", "192.168.1.20")}, "192.168.1.20"},
      {"en0 wins when listed first", {v4("en0", "192.168.1.20"), v4("en1", "10.0.0.2")}, "192.168.1.20"},
      {"en0 wins over Linux names listed before it",
       {v4("eth0", "10.0.0.3"), v4("wlp2s0", "10.0.0.4"), v4("en0", "192.168.1.20")},
       "192.168.1.20"},
      {"en1 before en5 in list order", {v4("en1", "10.0.0.1"), v4("en5", "10.0.0.5")}, "10.0.0.1"},
      {"en5 before en1 in list order", {v4("en5", "10.0.0.5"), v4("en1", "10.0.0.1")}, "10.0.0.5"},
      {"en0 with only IPv6 gives en1",
       {noAddress("en0"), v6("en0"), v4("en1", "10.0.0.1")},
       "10.0.0.1"},
      {"down en0 is passed over", {v4("en0", "192.168.1.20", IFF_RUNNING), v4("en1", "10.0.0.1")}, "10.0.0.1"},
      {"down interfaces only", {v4("en0", "192.168.1.20", 0), v4("eth0", "10.0.0.3", IFF_BROADCAST)}, std::nullopt},
      {"up but not running still qualifies", {v4("en2", "10.0.0.2", IFF_UP)}, "10.0.0.2"},
      {"loopback, tunnels and other names never qualify",
       {v4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK), v4("tun0", "10.8.0.1"), v4("utun3", "10.9.0.1"),
        v4("docker0", "172.17.0.1"), v4("br-1a2b3c", "172.18.0.1"), v4("virbr0", "192.168.122.1"),
        v4("bridge0", "192.168.2.1"), v4("awdl0", "169.254.1.1"), v4("wg0", "10.7.0.2"), v4("wwan0", "10.64.0.3"),
        v4("e0", "10.1.0.1"), v4("et0", "10.1.0.2")},
       std::nullopt},
      {"eth0 qualifies", {v4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK), v4("eth0", "192.0.2.2")}, "192.0.2.2"},
      {"wlp2s0 qualifies", {v4("docker0", "172.17.0.1"), v4("wlp2s0", "192.168.0.7")}, "192.168.0.7"},
      {"enp3s0 qualifies", {v4("enp3s0", "192.168.0.8")}, "192.168.0.8"},
      {"wlan0 qualifies", {v4("wlan0", "192.168.0.9")}, "192.168.0.9"},
      {"first Linux name in list order wins", {v4("wlp2s0", "192.168.0.7"), v4("eth0", "192.0.2.2")}, "192.168.0.7"},
      {"names are case-sensitive", {v4("EN0", "192.168.1.20"), v4("Eth0", "10.0.0.3")}, std::nullopt},
      {"only IPv6 on LAN names", {v6("en0"), v6("eth0"), v6("wlp2s0")}, std::nullopt},
      {"entries without an address", {noAddress("en0"), noAddress("eth0")}, std::nullopt},
      {"failed numeric conversion gives empty text", {v4("en0", "")}, ""},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(net::pickLocalIPv4(c.entries), c.expected);
  }
}

// The interfaces are read twice, once here and once inside localIPv4, so the comparison relies on
// the list not changing in between.
TEST(LocalIPv4, appliesTheRuleToTheSystemInterfaceList) {
  const auto entries = net::interfaceEntries();
  ASSERT_TRUE(entries.has_value());
  const auto address = net::localIPv4();
  EXPECT_EQ(address, net::pickLocalIPv4(*entries));
  // A machine without a LAN interface gives no address, which is a valid result here.
  if (address) {
    EXPECT_NE(*address, "127.0.0.1");
  }
}

}  // namespace
}  // namespace vantori
