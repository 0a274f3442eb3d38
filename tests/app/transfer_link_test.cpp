/*
 * Checks the exact text of the link that carries a transfer's address, ticket and key. Whole
 * strings are compared, so the order of the query items, the base64 alphabet and the escaping are
 * all fixed here; changing any of them breaks these tests.
 */
#include "client/transfer_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantori {
namespace {

TEST(TransferLink, carriesHostPortTicketAndKeyInThatOrder) {
  const std::vector<std::uint8_t> key = {0x00, 0x01, 0x02};
  EXPECT_EQ(transferLink("192.168.1.20", 50123, "abc_DEF-123", key),
            "vantori://mac-import?host=192.168.1.20&port=50123&ticket=abc_DEF-123&key=AAEC");
}

TEST(TransferLink, keyIsUrlSafeBase64WithoutPadding) {
  struct Case {
    std::vector<std::uint8_t> key;
    const char* expected;
  };
  const Case cases[] = {
      {{0xFB, 0xFF}, "-_8"},         // standard "+/8="
      {{0xFB, 0xEF, 0xBE}, "----"},  // standard "++++"
      {{0xFF, 0xFF, 0xFF}, "____"},  // standard "////"
      {{0x61}, "YQ"},                // standard "YQ=="
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(transferLink("10.0.0.2", 1, "t", c.key),
              std::string("vantori://mac-import?host=10.0.0.2&port=1&ticket=t&key=") + c.expected);
  }
}

TEST(TransferLink, portHasNoLeadingZerosAndOddTextIsEscaped) {
  const std::vector<std::uint8_t> key = {0x61};
  // The ticket is percent-encoded so that its own "&" and "=" cannot split the query.
  EXPECT_EQ(transferLink("10.0.0.2", 80, "a b&c=d%", key),
            "vantori://mac-import?host=10.0.0.2&port=80&ticket=a%20b%26c%3Dd%25&key=YQ");
  EXPECT_EQ(transferLink("10.0.0.2", 65535, "~.", key),
            "vantori://mac-import?host=10.0.0.2&port=65535&ticket=~.&key=YQ");
}

}  // namespace
}  // namespace vantori
