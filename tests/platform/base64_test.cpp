/*
 * Checks base64 encoding and decoding, in the standard and the URL-safe form, against fixed pairs,
 * by round trips and with text that must be refused. The strict decoder wants the standard
 * alphabet with complete padding, while the URL-safe one takes padding or none and refuses plus
 * and slash. Decoders answer with an optional: malformed text gives an empty optional, empty text
 * a present but empty result.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantori {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, encodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* urlSafe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64::encode(bytesOf(c.bytes)), c.standard);
    EXPECT_EQ(base64::encodeUrlSafe(bytesOf(c.bytes)), c.urlSafe);
    EXPECT_EQ(base64::decode(c.standard), bytesOf(c.bytes));
    EXPECT_EQ(base64::decodeUrlSafe(c.urlSafe), bytesOf(c.bytes));
    // Padding is optional for this decoder, so Zg== and Zg both give the single byte f.
    EXPECT_EQ(base64::decodeUrlSafe(c.standard), bytesOf(c.bytes));
  }
}

TEST(Base64, urlSafeFormReplacesPlusAndSlashAndDropsPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* standard;
    const char* urlSafe;
  };
  // 0xFB 0xFF splits into the 6-bit groups 62, 63 and 60: plus, slash and 8 in the standard
  // alphabet, minus, underscore and 8 in the other.
  const Case cases[] = {
      {{0xFB, 0xFF}, "+/8=", "-_8"},
      {{0xFB, 0xFF, 0xFE}, "+//+", "-__-"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "/////w==", "_____w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64::encode(c.bytes), c.standard);
    EXPECT_EQ(base64::encodeUrlSafe(c.bytes), c.urlSafe);
    EXPECT_EQ(base64::decode(c.standard), c.bytes);
    EXPECT_EQ(base64::decodeUrlSafe(c.urlSafe), c.bytes);
  }
}

TEST(Base64, everyByteValueRoundTrips) {
  // Sizes from 256 up hold all byte values, and consecutive sizes cover the three remainders
  // modulo 3 that decide the padding.
  for (std::size_t size = 0; size < 260; ++size) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
    EXPECT_EQ(base64::decodeUrlSafe(base64::encodeUrlSafe(bytes)), bytes);
  }
}

TEST(Base64, strictDecodeRejectsMalformedText) {
  const char* cases[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of 4
      "Zm9v=",      // length not a multiple of 4
      "Z===",       // too much padding
      "====",       // padding only
      "Zg==Zg==",   // padding in the middle
      "Z=g=",       // padding in the middle
      "Zm9v\n",     // line break
      " Zm9v",      // leading space
      "Zm 9v",      // inner space
      "Zm9v\r\nYg==",  // line break between groups
      "-_8=",       // URL-safe alphabet
      "Zm9v!A==",   // foreign character
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64::decode(text).has_value());
  }
  // The explicit length keeps the NUL inside the view; a plain literal would end after Zm and fail
  // for its length instead.
  EXPECT_FALSE(base64::decode(std::string_view("Zm\0v", 4)).has_value());
  ASSERT_TRUE(base64::decode("").has_value());
  EXPECT_TRUE(base64::decode("")->empty());
}

TEST(Base64, urlSafeDecodeAcceptsMissingPaddingAndRejectsOtherText) {
  EXPECT_EQ(base64::decodeUrlSafe("Zm9vYg"), bytesOf("foob"));
  EXPECT_EQ(base64::decodeUrlSafe("Zm9vYg=="), bytesOf("foob"));
  EXPECT_EQ(base64::decodeUrlSafe("Zm9vYmE"), bytesOf("fooba"));
  // Zm9vY and Z leave one character over, 6 bits that cannot fill a byte.
  const char* rejected[] = {"+/8=", "Zm9vY", "Z", "Zm9v!", "Zm 9v", "Zg=", "Zg=A", "Zm9v\n"};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64::decodeUrlSafe(text).has_value());
  }
}

}  // namespace
}  // namespace vantori
