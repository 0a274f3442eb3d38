// The transfer client's parsing of a whole response, as it reads one from the server.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/transfer_client.h"

namespace vantori {
namespace {

TEST(HttpReply, statusLineNeedsHttp1AMinorDigitAndThreeDigits) {
  struct Case {
    std::string statusLine;
    std::optional<int> status;
    std::string reason;
  };
  // An empty status marks a line that must be refused. "-12", "+20" and "2 0" fill the three
  // places, but not with three digits, so a lenient number parser could accept them. Leading zeros
  // are fine: "007" gives 7.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.0 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 410", 410, ""},
      {"HTTP/1.1 007 ", 7, ""},
      {"HTTP/1.1 -12 Negative", std::nullopt, ""},
      {"HTTP/1.1 -01", std::nullopt, ""},
      {"HTTP/1.1 +20 Signed", std::nullopt, ""},
      {"HTTP/1.1 2 0 Spaced", std::nullopt, ""},
      {"HTTP/1.1 20", std::nullopt, ""},
      {"HTTP/1.1 2000 Long", std::nullopt, ""},
      {"HTTP/1.\xCF 410 Transfer Expired", std::nullopt, ""},
      {"HTTP/1.x 200 OK", std::nullopt, ""},
      {"HTTP/2.0 200 OK", std::nullopt, ""},
      {"http/1.1 200 OK", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // The rest of the response is the same valid text in each case, so the status line alone
    // decides.
    const std::optional<HttpReply> reply = parseHttpReply(c.statusLine + "\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    // The assertion above has already shown that a missing reply was expected here, and there is
    // nothing more to compare.
    if (!reply) continue;
    EXPECT_EQ(reply->status, *c.status);
    EXPECT_EQ(reply->reason, c.reason);
    EXPECT_EQ(std::string(reply->body.begin(), reply->body.end()), "hi");
  }
}

}  // namespace
}  // namespace vantori
