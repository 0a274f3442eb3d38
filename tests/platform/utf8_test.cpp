#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace vantori {
namespace {

TEST(Utf8, validTextIsUnchanged) {
  const std::string text = "Hi \xC3\xA9 \xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x98\x80";
  EXPECT_TRUE(utf8::isValid(text));
  EXPECT_EQ(utf8::repair(text), text);
  EXPECT_EQ(utf8::repair(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8, illFormedSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\xFF", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xC0\xAF", fffd + fffd},                    // overlong form: each byte on its own
      {"\xE2\x82", fffd},                           // truncated three-byte sequence: one maximal subpart
      {"\xE2\x82z", fffd + "z"},
      {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                       // emoji cut short at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_FALSE(utf8::isValid(c.input));
    EXPECT_EQ(utf8::repair(c.input), c.expected);
    EXPECT_TRUE(utf8::isValid(utf8::repair(c.input)));
  }
}

}  // namespace
}  // namespace vantori
