// The router as a pure function: heads in, response values out, no sockets.

#include "server/route.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "server/receiver_page.h"
#include "server/request_head.h"
#include "server/response.h"
#include "server/transfer_tickets.h"
#include "tests/server/server_fixture.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::asText;
using testing::ServedFolder;

// The clock value handed to route, so expiry checks compare with a fixed instant and never depend
// on when the test runs.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Each test gets a fresh folder with one chat, chat-1, whose file one.txt holds ten bytes, and a
// state copied from that folder. Tests change state, tickets or the folder first and then call
// routed, which reads all three at that moment.
class Router : public ::testing::Test {
 protected:
  Router() {
    folder.addChat("chat-1", "one.txt", "0123456789", std::string("One"), 2, "E-1");
    state.token = folder.token();
    state.key = folder.key();
    state.guids = {"chat-1"};
    state.folder = folder.output();
  }

  // Runs the router on one head. The lookup notes the ticket text before searching, so a test can
  // check what was asked for even when nothing is found. It also hands out tickets whose end has
  // passed, which leaves the expiry decision to route.
  Response routed(const std::string& head) {
    const TicketLookup lookup = [this](const std::string& ticket) -> std::optional<TransferTicket> {
      lookedUp.push_back(ticket);
      const auto found = tickets.find(ticket);
      if (found == tickets.end()) return std::nullopt;
      return found->second;
    };
    return route(head, state, testing::exportedItems(folder.support()), lookup, kNow);
  }

  // The head stops after its last header, without a line end or the empty line, which is the form
  // parseRequestHead is tested with.
  std::string authorised(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nAuthorization: Bearer " + folder.token();
  }

  ServedFolder folder;
  ServedState state;
  std::map<std::string, TransferTicket> tickets;
  // Ticket texts in the order the router asked for them, unknown ones included.
  std::vector<std::string> lookedUp;
};

// The first two fields count and the rest of the line is ignored, so the version may be missing. A
// tab does not separate: "GET\t/v1/manifest" is one field, has no target and gives nothing.
TEST(RequestHead, requestLineSplitsOnlyAtSpacesDroppingEmptyFields) {
  struct Case {
    std::string head;
    std::optional<std::pair<std::string, std::string>> methodAndTarget;
  };
  const Case cases[] = {
      {"GET /v1/manifest HTTP/1.1", std::pair{"GET", "/v1/manifest"}},
      {"GET /v1/manifest", std::pair{"GET", "/v1/manifest"}},
      {"  GET   /v1/manifest   HTTP/1.1  extra", std::pair{"GET", "/v1/manifest"}},
      {"POST /x", std::pair{"POST", "/x"}},
      {"GET\t/v1/manifest", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::optional<RequestHead> head = parseRequestHead(c.head);
    // Must stop the test on a mismatch: the lines below read both optionals and rely on them being
    // both set or both empty.
    ASSERT_EQ(head.has_value(), c.methodAndTarget.has_value());
    if (!head) continue;
    EXPECT_EQ(head->method, c.methodAndTarget->first);
    EXPECT_EQ(head->target, c.methodAndTarget->second);
  }
}

// Only the first colon splits, so "Host: a:b:c" keeps "a:b:c", and a line without a colon is
// dropped. A space before the colon stays in the name, giving "x-spaced ". Trimming and
// lower-casing go beyond ASCII: the ideographic and no-break spaces around "wide" disappear, and a
// capital A umlaut becomes a small one.
TEST(RequestHead, headerNamesAreLowerCasedUntrimmedAndValuesTrimmed) {
  const std::optional<RequestHead> head = parseRequestHead(
      "GET / HTTP/1.1\r\n"
      "AuThOrIzAtIoN: \t Bearer x \t\r\n"
      "X-Spaced : value\r\n"
      "Host: a:b:c\r\n"
      "no colon here\r\n"
      "X-Ideographic:\xE3\x80\x80wide\xC2\xA0\r\n"
      "X-Empty:\r\n"
      "\xC3\x84RGER: umlaut");
  ASSERT_TRUE(head.has_value());
  const std::map<std::string, std::string> expected = {
      {"authorization", "Bearer x"}, {"x-spaced ", "value"}, {"host", "a:b:c"},
      {"x-ideographic", "wide"},     {"x-empty", ""},        {"\xC3\xA4rger", "umlaut"},
  };
  // Comparing the whole map also proves that the line without a colon left no entry.
  EXPECT_EQ(head->headers, expected);
}

// X-A and x-a become the same key once lower-cased, so the second line overwrites the first
// instead of being joined to it.
TEST(RequestHead, laterHeaderLineReplacesEarlierOne) {
  const std::optional<RequestHead> head = parseRequestHead("GET / HTTP/1.1\r\nX-A: first\r\nx-a: second");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.at("x-a"), "second");
}

// The route's own headers follow the fixed ones in name order: Content-Type comes before X-Offset
// although it was given second. Content-Length is 3, the size of the body.
TEST(ResponseHead, statusLineThreeFixedHeadersRouteHeadersAndEmptyLine) {
  Response response;
  response.status = 200;
  response.reason = "OK";
  response.headers = {{"X-Offset", "5"}, {"Content-Type", "application/octet-stream"}};
  response.body = {1, 2, 3};
  EXPECT_EQ(responseHead(response),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "Content-Type: application/octet-stream\r\nX-Offset: 5\r\n\r\n");
  // An empty body still announces a length of 0 rather than leaving the header out.
  EXPECT_EQ(responseHead(Response{404, "Not Found", {}, {}, false, std::nullopt}),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
}

// The whole text has to be a number: "12a" gives 0, not 12, and spaces are not skipped. Only ASCII
// digits count, so an Arabic-Indic three gives 0. The 64-bit limits themselves are accepted, while
// one above the maximum gives 0 instead of being clamped.
TEST(OffsetValue, decimalWithOptionalSignElseZero) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", 0},       {"17", 17},  {"+17", 17}, {"-1", -1}, {"007", 7},  {"", 0},
      {"+", 0},       {"-", 0},    {"abc", 0},  {"12a", 0}, {" 1", 0},   {"1 ", 0},
      {"+-1", 0},     {"1e3", 0},  {"0x10", 0}, {"\xD9\xA3", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(offsetValue(c.text), c.value);
  }
}

// The rows also fix the order of the checks: method, then token, then path. An unknown path with a
// wrong token is therefore 401 and not 404, and a head that cannot be parsed counts as a wrong
// method. The method is case-sensitive. Offset 11 lies beyond the ten bytes of one.txt and gives
// 416, as does a negative offset.
TEST_F(Router, statusTableWithoutSockets) {
  struct Case {
    std::string head;
    int status;
    std::string reason;
  };
  const std::string token = folder.token();
  const Case cases[] = {
      {"POST /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " + token, 405, "Method Not Allowed"},
      {"get /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " + token, 405, "Method Not Allowed"},
      {"GET", 405, "Method Not Allowed"},
      {"", 405, "Method Not Allowed"},
      {"GET /v1/manifest\r\nAuthorization: Bearer " + token, 200, "OK"},
      {"GET /v1/manifest HTTP/1.1", 401, "Unauthorized"},
      {"GET /nowhere HTTP/1.1\r\nAuthorization: Bearer wrong", 401, "Unauthorized"},
      {authorised("/nowhere"), 404, "Not Found"},
      {authorised("/v1/manifest/"), 404, "Not Found"},
      {authorised("/v1/manifest?since=1"), 200, "OK"},
      {authorised("/v1/files/one.txt"), 200, "OK"},
      {authorised("/v1/files/other.txt"), 404, "Not Found"},
      {authorised("/v1/files/one.txt?offset=-1"), 416, "Range Not Satisfiable"},
      {authorised("/v1/files/one.txt?offset=11"), 416, "Range Not Satisfiable"},
      {"GET /v1/transfer/unknown HTTP/1.1", 410, "Transfer Expired"},
      {"GET /v1/transfer/ HTTP/1.1", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Response response = routed(c.head);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    // A refusal consists of its status line alone, with no route headers, body or file to stream.
    if (c.status != 200) {
      EXPECT_TRUE(response.headers.empty());
      EXPECT_TRUE(response.body.empty());
      EXPECT_FALSE(response.source.has_value());
    }
  }
}

// The wrong token would give 401 on other paths; 410 shows that the ticket was looked up instead.
// The query is cut off, but the escape %2D is not decoded, so the lookup must be keyed by the text
// exactly as it stands in the path.
TEST_F(Router, transferPathIsRoutedBeforeAuthorisationWithTheRawTicket) {
  const Response response = routed("GET /v1/transfer/a%2Db?x=1 HTTP/1.1\r\nAuthorization: Bearer wrong");
  EXPECT_EQ(response.status, 410);
  EXPECT_EQ(lookedUp, std::vector<std::string>{"a%2Db"});
}

TEST_F(Router, unparsableTargetIsUsedAsThePath) {
  // A raw "é" is no URL character, so the target stays the path, query and all.
  folder.addChat("chat-1", "\xC3\xA9?offset=5", "abc");
  // The file's name really ends in "?offset=5". Finding it, with X-Offset at 0, shows that the
  // query was neither split off nor read as an offset.
  const Response response = routed(authorised("/v1/files/\xC3\xA9?offset=5"));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.at("X-Offset"), "0");
  // The body opens only with the same associated data it was sealed with, here the request target
  // as sent.
  const auto opened = crypto::open(drainedBody(response).value(), folder.key(), "/v1/files/\xC3\xA9?offset=5");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(asText(*opened), "abc");
}

// The flag has to stay false for other routes, for a refused request and for a manifest that could
// not be sealed.
TEST_F(Router, manifestIsMarkedServedOnlyWhenSealed) {
  EXPECT_TRUE(routed(authorised("/v1/manifest")).manifestServed);
  EXPECT_FALSE(routed(authorised("/v1/files/one.txt")).manifestServed);
  EXPECT_FALSE(routed("GET /v1/manifest HTTP/1.1").manifestServed);
  // A ten-byte key cannot seal, so this request passes the token check and fails only afterwards.
  state.key.resize(10);
  const Response broken = routed(authorised("/v1/manifest"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_FALSE(broken.manifestServed);
}

// The end is exclusive: a ticket ending at kNow is already expired, while one ending a millisecond
// later still works.
TEST_F(Router, ticketExpiresExactlyAtItsEnd) {
  tickets["t"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 7), kNow};
  EXPECT_EQ(routed("GET /v1/transfer/t HTTP/1.1").status, 410);
  tickets["t"].expiresAt = kNow + 1ms;
  const Response response = routed("GET /v1/transfer/t HTTP/1.1");
  ASSERT_EQ(response.status, 200);
  // A transfer is sealed with the ticket's own key, not with the folder's key.
  const auto opened = crypto::open(drainedBody(response).value(), tickets["t"].key, "/v1/transfer/t");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(asText(*opened), "0123456789");
}

// The file is 1,000 bytes longer than one chunk. A files request is cut to kMaxChunk, which is
// 4194304 here: offset 4194305 leaves 4195304 - 4194305 = 999 bytes. An offset equal to the size
// is valid and gives an empty chunk. A transfer is not cut and covers the whole file.
TEST_F(Router, fileChunksAndTransfersAreStreamedFromTheFileWithTheirLengthKnown) {
  folder.addSparseChat("chat-1", "big.txt", kMaxChunk + 1'000);
  tickets["t"] = TransferTicket{"big.txt", std::vector<std::uint8_t>(32, 7), kNow + 1s};
  struct Case {
    std::string head;
    std::int64_t offset;
    std::int64_t length;
  };
  const Case cases[] = {
      {authorised("/v1/files/big.txt"), 0, kMaxChunk},
      {authorised("/v1/files/big.txt?offset=5"), 5, kMaxChunk},
      {authorised("/v1/files/big.txt?offset=4194305"), kMaxChunk + 1, 999},
      {authorised("/v1/files/big.txt?offset=4195304"), kMaxChunk + 1'000, 0},
      {"GET /v1/transfer/t?x=1 HTTP/1.1", 0, kMaxChunk + 1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Response response = routed(c.head);
    ASSERT_EQ(response.status, 200);
    ASSERT_TRUE(response.source.has_value());
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.source->offset, c.offset);
    EXPECT_EQ(response.source->length, c.length);
    // Takes the target out of the head: it skips the four characters of "GET " and runs to the
    // next space. The query belongs to it, so two chunks of one file have different associated
    // data.
    const std::string target = c.head.substr(4, c.head.find(' ', 4) - 4);
    EXPECT_EQ(response.source->aad, target);
    // Sealing adds 28 bytes to any length, so even the empty chunk announces 28. The head is built
    // from source->length, before anything is drained.
    EXPECT_NE(responseHead(response).find("Content-Length: " + std::to_string(c.length + 28) + "\r\n"),
              std::string::npos);
    // The drained body must match the announced size, or the client would wait for missing bytes
    // or cut the reply short.
    const auto body = drainedBody(response);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), static_cast<std::size_t>(c.length) + 28);
  }
}

// The length is fixed when the request is routed: 10 - 2 = 8 bytes. The file is then cut to 6
// bytes, leaving only 4 after the offset, and draining must report failure instead of returning a
// short body.
TEST_F(Router, aStreamedFileThatEndsBeforeItsLengthGivesNoBody) {
  const Response response = routed(authorised("/v1/files/one.txt?offset=2"));
  ASSERT_TRUE(response.source.has_value());
  ASSERT_EQ(response.source->length, 8);
  std::filesystem::resize_file(folder.output() / "one.txt", 6);
  EXPECT_FALSE(drainedBody(response).has_value());
}

// Manifest and files use the folder's key and transfers use the ticket's, so both are given a
// wrong length. The reasons differ: "Server Error" for files, "Transfer Failed" for a transfer.
TEST_F(Router, aKeyOfTheWrongLengthIsAServerErrorForEveryRoute) {
  state.key.resize(10);
  tickets["t"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(31, 7), kNow + 1s};
  EXPECT_EQ(routed(authorised("/v1/manifest")).status, 500);
  EXPECT_EQ(routed(authorised("/v1/files/one.txt")).reason, "Server Error");
  const Response transfer = routed("GET /v1/transfer/t HTTP/1.1");
  EXPECT_EQ(transfer.status, 500);
  EXPECT_EQ(transfer.reason, "Transfer Failed");
  // The key is rejected while routing, before a stream is set up, so the status can still say so.
  EXPECT_FALSE(transfer.source.has_value());
}

// The CSP source of inline code: 'sha256-' and the base64 of its SHA-256.
std::string cspHash(std::string_view code) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(code.data(), code.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // Cut to the real digest size; the unused end of the buffer would otherwise be encoded too and
  // the hash would never match.
  digest.resize(size);
  return "'sha256-" + base64::encode(digest) + "'";
}

// The text between the one <tag> and </tag> of `html`; nothing when there is not exactly one.
std::optional<std::string> inlineElement(const std::string& html, const std::string& tag) {
  // Finds only a tag without attributes, so a <script> that gained one would give nothing here.
  const std::size_t open = html.find("<" + tag + ">");
  const std::size_t close = html.find("</" + tag + ">");
  if (open == std::string::npos || close == std::string::npos || html.find("<" + tag + ">", open + 1) != std::string::npos) {
    return std::nullopt;
  }
  // Skips the tag's name and its two angle brackets: 5 + 2 = 7 characters for "<style>".
  const std::size_t begin = open + tag.size() + 2;
  return html.substr(begin, close - begin);
}

// The link needs no token, only a live ticket. The reply is the page itself in the body, not the
// file, which the page fetches separately.
TEST_F(Router, aBrowserLinkWithAValidTicketGetsThePageWithAPolicyOfItsOwnCodeOnly) {
  tickets["t"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 7), kNow + 1s};
  const Response response = routed("GET /r/t HTTP/1.1\r\nHost: 192.168.1.20:50123");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_FALSE(response.source.has_value());
  const std::string html(response.body.begin(), response.body.end());
  EXPECT_EQ(html, receiverPage().html);
  EXPECT_EQ(response.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.headers.at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(response.headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(responseHead(response).find("\r\nCache-Control: no-store\r\n"), std::string::npos);

  // The policy allows exactly the page's one inline script and one inline style, and connections
  // back to where the page came from.
  const std::optional<std::string> script = inlineElement(html, "script");
  const std::optional<std::string> style = inlineElement(html, "style");
  ASSERT_TRUE(script && style);
  // The hashes are computed from the served HTML, so a script or style changed without its policy
  // fails here. A browser would refuse to run or apply it.
  EXPECT_EQ(response.headers.at("Content-Security-Policy"),
            "default-src 'none'; script-src " + cspHash(*script) + "; style-src " + cspHash(*style) +
                "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
                "require-trusted-types-for 'script'; trusted-types 'none'");
  // Self-contained: nothing to load from anywhere.
  for (const char* outside : {"src=", "href=", "http://", "https://", "@import", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

// The ticket "old" ends exactly at kNow and is treated like an unknown one. The last two rows show
// that only paths below /r/ escape the token check.
TEST_F(Router, aBrowserLinkWhoseTicketIsUnknownOrExpiredGetsTheExpiryPage) {
  tickets["old"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 7), kNow};
  tickets["ok"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 7), kNow + 1ms};
  struct Case {
    std::string head;
    int status;
    std::string reason;
    std::optional<std::string_view> page;
  };
  const Case cases[] = {
      {"GET /r/unknown HTTP/1.1", 410, "Transfer Expired", expiredPage().html},
      {"GET /r/old HTTP/1.1", 410, "Transfer Expired", expiredPage().html},
      {"GET /r/ok HTTP/1.1", 200, "OK", receiverPage().html},
      {"GET /r/ok?from=qr HTTP/1.1\r\nAuthorization: Bearer wrong", 200, "OK", receiverPage().html},
      {"GET /r/ HTTP/1.1", 404, "Not Found", std::nullopt},
      {"GET /r/ok/ HTTP/1.1", 404, "Not Found", std::nullopt},
      {"POST /r/ok HTTP/1.1", 405, "Method Not Allowed", std::nullopt},
      // Not the page's path: as before, a request that needs the token.
      {"GET /r HTTP/1.1", 401, "Unauthorized", std::nullopt},
      {"GET /rr/ok HTTP/1.1", 401, "Unauthorized", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Response response = routed(c.head);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    // Rows without a page must have an empty body, which value_or turns into a comparison with "".
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), std::string(c.page.value_or("")));
    if (!c.page) {
      EXPECT_TRUE(response.headers.empty());
      continue;
    }
    // Only rows with a page get this far, so the status is 200 or 410 and decides which page's
    // policy applies.
    const std::string_view policy = c.status == 200 ? receiverPage().contentSecurityPolicy : expiredPage().contentSecurityPolicy;
    EXPECT_EQ(response.headers.at("Content-Security-Policy"), policy);
    EXPECT_EQ(response.headers.at("Referrer-Policy"), "no-referrer");
  }
  const std::string expired(expiredPage().html);
  EXPECT_NE(expired.find("This link has expired."), std::string::npos);
  EXPECT_EQ(expired.find("<script"), std::string::npos);
  const std::optional<std::string> style = inlineElement(expired, "style");
  ASSERT_TRUE(style);
  // With no script on the page the policy has no script-src, and default-src 'none' forbids
  // scripts altogether.
  EXPECT_EQ(expiredPage().contentSecurityPolicy,
            "default-src 'none'; style-src " + cspHash(*style) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// Opening the page must not use up the ticket, and neither must a transfer: the second round
// repeats both requests and gets the same content.
TEST_F(Router, theBrowserPageLeavesItsTicketForTheTransferItFetches) {
  tickets["t"] = TransferTicket{"one.txt", std::vector<std::uint8_t>(32, 7), kNow + 1s};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(routed("GET /r/t HTTP/1.1").status, 200);
    const Response transfer = routed("GET /v1/transfer/t HTTP/1.1");
    ASSERT_EQ(transfer.status, 200);
    const auto opened = crypto::open(drainedBody(transfer).value(), tickets["t"].key, "/v1/transfer/t");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(asText(*opened), "0123456789");
  }
  // Two requests in each of two rounds, with exactly one lookup per request.
  EXPECT_EQ(lookedUp, (std::vector<std::string>{"t", "t", "t", "t"}));
}

// The alphabet matters because the router takes the ticket raw from the path, so it must need no
// escaping. Two grants for one file at one instant still differ in both ticket and key.
TEST(TransferTicketStore, issuesUrlSafeTicketsAndFreshKeys) {
  TransferTickets store;
  const auto first = store.issue("a.txt", kNow);
  const auto second = store.issue("a.txt", kNow);
  ASSERT_TRUE(first && second);
  for (const auto& grant : {*first, *second}) {
    EXPECT_EQ(grant.ticket.size(), 43u);
    EXPECT_EQ(grant.ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(grant.key.size(), 32u);
    const auto stored = store.find(grant.ticket);
    ASSERT_TRUE(stored.has_value());
    // Compares name, key and end together; a ticket lives 600 seconds from the time passed to
    // issue.
    EXPECT_EQ(*stored, (TransferTicket{"a.txt", grant.key, kNow + 600s}));
  }
  EXPECT_NE(first->ticket, second->ticket);
  EXPECT_NE(first->key, second->key);
}

TEST(TransferTicketStore, issuePrunesTicketsThatHaveExpired) {
  TransferTickets store;
  const auto old = store.issue("a.txt", kNow);
  const auto younger = store.issue("a.txt", kNow + 1s);
  ASSERT_TRUE(old && younger);
  // At kNow + 600s the first ticket is exactly at its end and is pruned. The second ends at kNow +
  // 601s and stays, so the store holds two: that one and the new one.
  const auto latest = store.issue("b.txt", kNow + 600s);
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(store.find(old->ticket).has_value());
  EXPECT_TRUE(store.find(younger->ticket).has_value());
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace vantori
