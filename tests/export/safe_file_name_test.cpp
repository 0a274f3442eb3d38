/*
 * Checks how a chat title turns into the name of its export file. The first half pins the clean-up
 * of the title: forbidden characters become underscores, outer spaces go, and at most 100
 * graphemes stay. The second half joins that result to the row id and a fixed ending, then checks
 * that long names are shortened at grapheme boundaries to stay within the byte limit, while names
 * that fit keep their whole title.
 */
#include <gtest/gtest.h>

#include <string>

#include "export/exporter.h"
#include "platform/unicode_text.h"

namespace vantori {
namespace {

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(SafeFileName, replacesReservedControlAndFormatCharactersAndTrims) {
  struct Case {
    const char* label;
    std::string title;
    std::string expected;
  };
  // Replacement gives one underscore per character and happens before trimming: outer tabs survive
  // as underscores, while outer spaces, including U+3000 and U+00A0, disappear.
  const Case cases[] = {
      {"slash and colon", "a/b: c", "a_b_ c"},
      {"all nine reserved", "\\/:*?\"<>|", "_________"},
      {"line breaks and tabs inside", "one\ntwo\tthree\r", "one_two_three_"},
      {"format characters", "a\u200bb\u200ec\ufeff", "a_b_c_"},
      {"delete and C1 controls", "x\x7fy\u0085z", "x_y_z"},
      {"spaces at both ends", "  Family \u3000\u00a0", "Family"},
      {"a tab is a control character before trimming", "\tFamily\t", "_Family_"},
      {"inner spaces kept", "Mum  &  Dad", "Mum  &  Dad"},
      {"only spaces", "   ", ""},
      {"empty", "", ""},
      {"zero-width joiners are format characters", "👩‍👩‍👧 Fam", "👩_👩_👧 Fam"},
      {"accents kept", "Café Zoë", "Café Zoë"},
      {"trailing line feed is not trimmed", "Chat\n", "Chat_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Exporter::safeFileName(c.title), c.expected);
  }
}

TEST(SafeFileName, keepsTheFirstHundredUserPerceivedCharacters) {
  EXPECT_EQ(Exporter::safeFileName(repeat("x", 150)), repeat("x", 100));
  EXPECT_EQ(Exporter::safeFileName(repeat("e\u0301", 120)), repeat("e\u0301", 100));  // e + combining acute
  EXPECT_EQ(Exporter::safeFileName(repeat("x", 100)), repeat("x", 100));
}

TEST(ExportFileName, isTheSafeTitleTheRowIDAndTheFixedTail) {
  EXPECT_EQ(Exporter::exportFileName("a/b: c", 42), "a_b_ c (42) Vantori Wrapped.jsonl.txt");
  // Three spaces trim to an empty title, so the name starts with the ending's own space.
  EXPECT_EQ(Exporter::exportFileName("   ", 7), " (7) Vantori Wrapped.jsonl.txt");
  EXPECT_EQ(Exporter::exportFileName(repeat("x", 150), 3), repeat("x", 100) + " (3) Vantori Wrapped.jsonl.txt");
}

TEST(ExportFileName, namesThatWouldPassTwoHundredFiftyFiveBytesAreCutAtCharacterBoundaries) {
  struct Case {
    const char* label;
    std::string title;
  };
  // Row id 123456 makes the ending 35 bytes long, which leaves 220 of 255 for the title: 55 plain
  // emoji, or 73 accented letters of three bytes. The huge cluster has 401 bytes in one character,
  // so nothing of it is kept.
  const Case cases[] = {
      {"100 emoji", repeat("😀", 100)},
      {"100 family emoji", repeat("👩‍👩‍👧", 100)},
      {"100 accented letters", repeat("e\u0301", 100)},
      {"one huge cluster", "e" + repeat("\u0301", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = Exporter::exportFileName(c.title, 123456);
    const std::string tail = " (123456) Vantori Wrapped.jsonl.txt";
    EXPECT_LE(name.size(), Exporter::kMaxFileNameBytes);
    ASSERT_GE(name.size(), tail.size());
    ASSERT_EQ(name.substr(name.size() - tail.size()), tail);
    const std::string titlePart = name.substr(0, name.size() - tail.size());
    const std::string safe = Exporter::safeFileName(c.title);
    // A prefix of whole characters, and as long as the limit allows.
    EXPECT_EQ(safe.compare(0, titlePart.size(), titlePart), 0);
    const auto kept = text::graphemes(titlePart);
    const auto all = text::graphemes(safe);
    // Fewer characters kept than available means that all[kept.size()] below exists: it is the
    // first one dropped, and adding it would pass the limit.
    ASSERT_LT(kept.size(), all.size());
    EXPECT_EQ(kept.empty() ? std::string_view() : kept.back(), kept.empty() ? std::string_view() : all[kept.size() - 1]);
    EXPECT_GT(titlePart.size() + all[kept.size()].size() + tail.size(), Exporter::kMaxFileNameBytes);
  }
}

TEST(ExportFileName, namesThatFitAreUnchanged) {
  // 55 four-byte emoji: 220 bytes of title, and the whole name still fits in 255 bytes.
  const std::string title = repeat("😀", 55);
  const std::string name = Exporter::exportFileName(title, 1);
  EXPECT_EQ(name, title + " (1) Vantori Wrapped.jsonl.txt");
  EXPECT_EQ(name.size(), 220u + 30u);
}

}  // namespace
}  // namespace vantori
