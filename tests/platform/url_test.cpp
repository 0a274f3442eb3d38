/*
 * Checks how URL text is split into parts and how percent escapes are decoded. The path and the
 * raw query keep their escapes, while query items are decoded one by one, after the split. Bytes
 * that are not UTF-8 are treated in two ways: a query value is repaired, whereas percentDecode
 * gives no result at all.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace vantori {
namespace {

TEST(Url, pathStaysPercentEncodedWithoutQuery) {
  struct Case {
    std::string text;
    std::string path;
  };
  // The path is taken as written: double slashes, dot segments and a trailing slash stay. Keeping
  // %2F encoded preserves the difference between a slash inside a name and a separator. A question
  // mark after # belongs to the fragment and starts no query.
  const Case cases[] = {
      {"http://x/v1/manifest", "/v1/manifest"},
      {"http://x/v1/manifest/", "/v1/manifest/"},
      {"http://x/v1/files/a%20b.txt?offset=3", "/v1/files/a%20b.txt"},
      {"http://x/v1/files/a%2Fb", "/v1/files/a%2Fb"},
      {"http://x/a//b/", "/a//b/"},
      {"http://x//a", "//a"},
      {"http://x/a/../b", "/a/../b"},
      {"http://x/", "/"},
      {"http://x", ""},
      {"http://x/a#frag?not-query", "/a"},
      {"http://x:8080/p", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(Url, textThatIsNotAnAbsoluteUrlDoesNotParse) {
  // Each of these either lacks a scheme, has an incomplete or non-hex escape, or holds a raw
  // character that must be escaped in a URL.
  for (const std::string text : {"http://x/%zz", "http://x/a%2", "http://x/a b", "http://x/\xC3\xA9", "http://x/a[b]",
                                 "/v1/manifest", "", "http://x/a\"b", "http://x/a<b>"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(url::parse(text).has_value());
  }
}

TEST(Url, queryItemsAreDecodedInOrderWithOptionalValues) {
  const auto url = url::parse("http://x/v1/files/f?offset=1&offset=2&flag&empty=&sp=a+b%20c&e=%C3%A9&eq=a=b");
  ASSERT_TRUE(url.has_value());
  // Repeated names are all kept. A name without an equals sign has no value, unlike one followed
  // by it, and eq=a=b splits at the first sign. A plus stays a plus: a+b%20c becomes "a+b c".
  const std::vector<url::QueryItem> expected = {
      {"offset", "1"}, {"offset", "2"}, {"flag", std::nullopt}, {"empty", ""},
      {"sp", "a+b c"}, {"e", "\xC3\xA9"}, {"eq", "a=b"},
  };
  EXPECT_EQ(url->queryItems, expected);
  EXPECT_EQ(url->query, "offset=1&offset=2&flag&empty=&sp=a+b%20c&e=%C3%A9&eq=a=b");
}

TEST(Url, urlWithoutQueryHasNoItems) {
  const auto plain = url::parse("http://x/v1/manifest");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_TRUE(plain->queryItems.empty());
  const auto empty = url::parse("http://x/v1/manifest?");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query, "");
  EXPECT_TRUE(empty->queryItems.empty());
}

TEST(Url, queryValueThatIsNotUtf8IsRepaired) {
  const auto url = url::parse("http://x/p?offset=%FF1");
  ASSERT_TRUE(url.has_value());
  ASSERT_EQ(url->queryItems.size(), 1u);
  // The stray byte FF becomes U+FFFD, encoded as EF BF BD, and the 1 after it is kept.
  EXPECT_EQ(url->queryItems[0].value, "\xEF\xBF\xBD" "1");
}

TEST(Url, schemeHostAndPortOfCustomLink) {
  const auto url = url::parse("vantori://mac-import?host=192.168.1.20&port=52100&ticket=abc-_&key=k");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "vantori");
  // The host of the link is mac-import; the address is an ordinary query item that happens to be
  // named host.
  EXPECT_EQ(url->host, "mac-import");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->path, "");
  ASSERT_EQ(url->queryItems.size(), 4u);
  EXPECT_EQ(url->queryItems[0], (url::QueryItem{"host", "192.168.1.20"}));
  EXPECT_EQ(url->queryItems[3], (url::QueryItem{"key", "k"}));
  const auto withPort = url::parse("http://127.0.0.1:8080/x");
  ASSERT_TRUE(withPort.has_value());
  EXPECT_EQ(withPort->host, "127.0.0.1");
  EXPECT_EQ(withPort->port, "8080");
}

TEST(Url, percentDecodeGivesTextOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Hex digits may be of either case. Well-formed escapes still fail when their bytes are not
  // UTF-8: C3 lacks its second byte, and ED A0 80 encodes the surrogate U+D800.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%2F%2e%2E", "/.."},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"a%g0", std::nullopt},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url::percentDecode(c.text), c.decoded);
  }
}

}  // namespace
}  // namespace vantori
