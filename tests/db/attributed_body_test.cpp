/*
 * Builds byte blobs around the marker NSString and checks which text, if any, decodeAttributedBody
 * finds. After the marker come five skipped bytes, a length, and that many bytes of UTF-8. The
 * length is one byte, or 0x81 followed by two bytes. Hand-made blobs pin down each form and its
 * limits, and blobs from the sample builder check the same layout in a fuller setting.
 */
#include "db/attributed_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sample/messages_db_builder.h"

namespace vantori {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "NSString", five arbitrary bytes, then `rest`.
Bytes afterMarker(const Bytes& rest) {
  Bytes blob = bytes("\x04\x0bstreamtyped\x84NSString");
  for (std::uint8_t b : {0x01, 0x94, 0x84, 0x01, 0x2b}) blob.push_back(b);
  blob.insert(blob.end(), rest.begin(), rest.end());
  return blob;
}

std::optional<std::string> decode(const Bytes& blob) {
  // An exactly sized copy, so a read past the end is a read outside the allocation.
  const Bytes exact(blob);
  return decodeAttributedBody(exact);
}

TEST(AttributedBody, eightBitLengthGivesTheText) {
  Bytes rest = {5};
  for (char c : std::string("Hello")) rest.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decode(afterMarker(rest)), "Hello");
}

TEST(AttributedBody, sixteenBitLengthGivesTheText) {
  const std::string text(300, 'x');
  // The two bytes after 0x81 hold the length with the low byte first: 0x2C + 0x01 * 256 = 300.
  Bytes rest = {0x81, 0x2C, 0x01};
  rest.insert(rest.end(), text.begin(), text.end());
  EXPECT_EQ(decode(afterMarker(rest)), text);
}

// An empty text is a result and differs from no result, so presence is checked before the value.
TEST(AttributedBody, zeroLengthGivesEmptyText) {
  const auto text = decode(afterMarker({0}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

// Only 0x81 announces a longer length. Its neighbours 0x80 and 0x82 are plain lengths of 128 and
// 130, so a test of the high bit alone would be wrong.
TEST(AttributedBody, lengthByteAbove0x81IsAPlainLength) {
  const std::string text(130, 'y');
  Bytes rest = {0x82};
  rest.insert(rest.end(), text.begin(), text.end());
  EXPECT_EQ(decode(afterMarker(rest)), text);

  Bytes byte0x80 = {0x80};
  byte0x80.insert(byte0x80.end(), 128, 'z');
  EXPECT_EQ(decode(afterMarker(byte0x80)), std::string(128, 'z'));
}

// The second blob promises three bytes and holds two; it gives nothing rather than a shortened
// text.
TEST(AttributedBody, blobEndingAtTheLastTextByteIsAccepted) {
  EXPECT_EQ(decode(afterMarker({3, 'a', 'b', 'c'})), "abc");
  EXPECT_EQ(decode(afterMarker({3, 'a', 'b'})), std::nullopt);
}

TEST(AttributedBody, onlyTheFirstMarkerIsRead) {
  Bytes rest = {5, 'F', 'i', 'r', 's', 't'};
  const Bytes second = afterMarker({6, 'S', 'e', 'c', 'o', 'n', 'd'});
  rest.insert(rest.end(), second.begin(), second.end());
  EXPECT_EQ(decode(afterMarker(rest)), "First");
}

TEST(AttributedBody, textKeepsMultiByteCharacters) {
  const std::string text = "Zoë 🧗 ☕";
  // The length counts bytes, not characters: these seven characters take 13 bytes.
  Bytes rest = {static_cast<std::uint8_t>(text.size())};
  rest.insert(rest.end(), text.begin(), text.end());
  EXPECT_EQ(decode(afterMarker(rest)), text);
}

// The cases follow the decoding order: finding the marker, skipping five bytes, reading the
// length, taking the text, checking its UTF-8. ED A0 80 would encode U+D800, a surrogate, which
// UTF-8 forbids.
TEST(AttributedBody, malformedBlobsGiveNothing) {
  struct Case {
    const char* name;
    Bytes blob;
  };
  Bytes shortMarker = bytes("NSStrin");
  Bytes withinSkipped = bytes("xxNSString");
  withinSkipped.insert(withinSkipped.end(), {1, 2, 3, 4});
  Bytes atLengthByte = bytes("NSString");
  atLengthByte.insert(atLengthByte.end(), {1, 2, 3, 4, 5});
  const Case cases[] = {
      {"empty", {}},
      {"no marker", bytes("streamtyped NSAttributedString NSObject")},
      {"marker cut short", shortMarker},
      {"ends within the skipped bytes", withinSkipped},
      {"ends at the length byte", atLengthByte},
      {"0x81 without length bytes", afterMarker({0x81})},
      {"0x81 with one length byte", afterMarker({0x81, 0x05})},
      {"0x81 length past the end", afterMarker({0x81, 0x05, 0x00, 'a', 'b'})},
      {"length past the end", afterMarker({10, 'a', 'b', 'c'})},
      {"invalid UTF-8", afterMarker({3, 'a', 0xFF, 'b'})},
      {"truncated UTF-8 sequence", afterMarker({2, 'a', 0xE2})},
      {"surrogate encoded in UTF-8", afterMarker({3, 0xED, 0xA0, 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.blob), std::nullopt);
  }
}

TEST(AttributedBody, everyTruncationOfARealisticBlobIsSafe) {
  const std::string text =
      "Honestly pretty busy: we moved flats in March, the new job started in April, and I finally adopted the cat "
      "I kept talking about. Her name is Miso 🐈";
  ASSERT_GE(text.size(), 128u);  // the 0x81 form
  const Bytes blob = testing::attributedBodyBlob(text);
  const std::size_t marker = std::string(blob.begin(), blob.end()).find("NSString");
  // The text ends after the marker's 8 bytes, 5 skipped ones, 3 for the length and the text
  // itself. Any cut before this point must give nothing; from here on the missing tail makes no
  // difference.
  const std::size_t end = marker + 8 + 5 + 3 + text.size();
  for (std::size_t size = 0; size <= blob.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
    if (size < end) {
      EXPECT_EQ(decode(cut), std::nullopt);
    } else {
      EXPECT_EQ(decode(cut), text);
    }
  }
}

// The lengths 127 and 128 lie on either side of the change from the one-byte form to the 0x81
// form.
TEST(AttributedBody, fixtureBlobsDecodeInBothLengthForms) {
  for (const std::string& text : {std::string("ok"), std::string(127, 'a'), std::string(128, 'b'),
                                  std::string(1000, 'c'), std::string("")}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(decode(testing::attributedBodyBlob(text)), text);
  }
}

}  // namespace
}  // namespace vantori
